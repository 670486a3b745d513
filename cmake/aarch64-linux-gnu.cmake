# Cross build for 64-bit ARM Linux (arm64: Raspberry Pi 4 and 5, other aarch64 boards) with
# Debian's cross compilers (g++-aarch64-linux-gnu). Unit tests run under qemu-user.
#   cmake --preset linux-arm64 && cmake --build --preset linux-arm64
#   scripts/arm-test arm64  (unit tests under qemu-aarch64, the package on an emulated machine)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KD_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${KD_CROSS_TRIPLE}-gcc-12 ${KD_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KD_CROSS_TRIPLE}-g++-12 ${KD_CROSS_TRIPLE}-g++ REQUIRED)
# The Debian architecture of the package (cmake/Packaging.cmake).
set(KD_DEBIAN_ARCH arm64)

# Libraries come from the cross sysroot only; programs (the build tools) from the host. Debian's
# cross compiler also searches /usr/include after its own headers, which is where the
# header-only, platform-neutral Asio is found.
set(CMAKE_FIND_ROOT_PATH /usr/${KD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test binaries (and lists their cases) through user-mode emulation, with the
# cross sysroot's loader and libraries; binfmt_misc need not be set up for it.
find_program(KD_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(KD_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KD_QEMU_AARCH64} -L /usr/${KD_CROSS_TRIPLE})
endif()
