# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix), tests run
# through Wine. The posix flavour of the compiler is needed for std::thread and std::mutex.
#   cmake --preset mingw && cmake --build --preset mingw
#   scripts/windows-test      (runs the tests under Wine inside a private network namespace)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KD_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KD_MINGW_TRIPLE}-gcc-posix ${KD_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KD_MINGW_TRIPLE}-g++-posix ${KD_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KD_MINGW_TRIPLE}-windres)

# Self-contained .exe files: no libstdc++/libgcc/libwinpthread DLLs to ship or to find under Wine.
# No link time in the PE header (ld writes one by default), so the same source links to the same
# bytes (cmake/Reproducible.cmake). Release builds are stripped by the linker: binutils' strip,
# which CPack would run, writes a time stamp back into the header (cmake/Packaging.cmake).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Libraries and headers come from the MinGW sysroot only; programs (the build tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Asio is header-only and platform-neutral, but the host's /usr/include must not be on the cross
# compiler's path (its glibc headers would shadow MinGW's). Expose only Asio's own headers, through
# links in the build tree, and hand that directory to cmake/Dependencies.cmake.
get_property(kd_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT kd_in_try_compile)
  set(KD_HOST_ASIO_DIR /usr/include CACHE PATH "Directory holding the host's asio.hpp and asio/")
  set(kd_asio_dir ${CMAKE_BINARY_DIR}/_asio/include)
  if(NOT EXISTS ${kd_asio_dir}/asio.hpp AND EXISTS ${KD_HOST_ASIO_DIR}/asio.hpp)
    file(MAKE_DIRECTORY ${kd_asio_dir})
    file(CREATE_LINK ${KD_HOST_ASIO_DIR}/asio.hpp ${kd_asio_dir}/asio.hpp SYMBOLIC)
    file(CREATE_LINK ${KD_HOST_ASIO_DIR}/asio ${kd_asio_dir}/asio SYMBOLIC)
  endif()
  set(KD_ASIO_INCLUDE_DIR ${kd_asio_dir} CACHE PATH "Asio headers for the cross build")
  # A search path under a root is not re-rooted, so find_path's HINTS reach it.
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_BINARY_DIR}/_asio)
endif()

# ctest runs the .exe files (and lists their test cases) through Wine, by a script that retries
# a listing whose Wine process failed to start.
find_program(KD_WINE NAMES wine64 wine HINTS /usr/lib/wine)
if(KD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/tools/wine-run ${KD_WINE})
endif()
