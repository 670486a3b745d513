# The same bytes from the same source, wherever and whenever it is built: no build path in what
# the compilers write (__FILE__, debug information), directories installed with one mode whatever
# the umask, and time stamps from the commit, in UTC (cmake/CPackTimestamps.cmake.in). The MinGW
# toolchain file keeps the link time out of the .exe's PE header.

# Only in the builds that are packaged (Release): debug information with the real paths lets a
# debugger and the sanitizers' reports find the sources. A build tree inside the source tree (the
# presets' build/<preset>) is covered by the source tree's map.
set(kd_prefix_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${CMAKE_BINARY_DIR}" kd_binary_inside)
if(NOT kd_binary_inside)
  list(APPEND kd_prefix_maps "-ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
endif()
if(NOT MSVC)
  add_compile_options(
    "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CONFIG:Release,MinSizeRel>>:${kd_prefix_maps}>")
endif()

# Directories made by installing (also into CPack's staging tree) are 0755 whatever the umask.
# The members of the .deb's outer ar archive take the mode CPack's umask gives them: scripts/package
# sets 022.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
