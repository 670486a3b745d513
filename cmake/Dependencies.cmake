# Third-party code is installed, never copied in.

find_package(Threads REQUIRED)

# Standalone Asio: Debian's libasio-dev ships no CMake package, so look for the header.
find_package(asio CONFIG QUIET)
if(TARGET asio::asio)
  set(KD_ASIO_TARGET asio::asio)
else()
  find_path(ASIO_INCLUDE_DIR asio.hpp HINTS ${KD_ASIO_INCLUDE_DIR})
  if(NOT ASIO_INCLUDE_DIR)
    message(FATAL_ERROR "standalone Asio (asio.hpp) not found: install libasio-dev, or set KD_ASIO_INCLUDE_DIR")
  endif()
  add_library(kd_asio INTERFACE)
  # SYSTEM keeps Asio's own warnings out of ours.
  target_include_directories(kd_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
  set(KD_ASIO_TARGET kd_asio)
endif()
if(NOT TARGET kd_asio_standalone)
  add_library(kd_asio_standalone INTERFACE)
  target_link_libraries(kd_asio_standalone INTERFACE ${KD_ASIO_TARGET} Threads::Threads)
  target_compile_definitions(kd_asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  if(WIN32)
    target_link_libraries(kd_asio_standalone INTERFACE ws2_32 mswsock iphlpapi)
  endif()
endif()
