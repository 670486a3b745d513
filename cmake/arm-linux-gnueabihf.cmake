# Cross build for 32-bit ARM Linux (armhf: Raspberry Pi 2, 3 and 4 with the 32-bit Raspberry Pi OS,
# other ARMv7 boards) with Debian's cross compilers (g++-arm-linux-gnueabihf), which build for
# Debian's armhf baseline: ARMv7-A, Thumb-2, VFPv3-D16, hard-float calling convention. Unit tests
# run under qemu-user.
#   cmake --preset linux-armhf && cmake --build --preset linux-armhf
#   scripts/arm-test armhf      (unit tests under qemu-arm, the package on an emulated machine)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KD_CROSS_TRIPLE arm-linux-gnueabihf)
find_program(CMAKE_C_COMPILER NAMES ${KD_CROSS_TRIPLE}-gcc-12 ${KD_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KD_CROSS_TRIPLE}-g++-12 ${KD_CROSS_TRIPLE}-g++ REQUIRED)
# The Debian architecture of the package (cmake/Packaging.cmake).
set(KD_DEBIAN_ARCH armhf)
# GCC notes at every std::map iterator passed by value that its passing changed in GCC 7.1:
# nothing here links against code built by an older compiler, so the notes are only noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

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
find_program(KD_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(KD_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KD_QEMU_ARM} -L /usr/${KD_CROSS_TRIPLE})
endif()
