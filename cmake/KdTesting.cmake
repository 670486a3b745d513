# Test helpers shared by every folder under tests/.

if(CMAKE_CROSSCOMPILING AND KD_GTEST_SOURCE_DIR)
  # Cross builds compile GoogleTest from its sources for the target.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KD_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
  # Its own warnings (g++ 12 finds a -Wrestrict in gtest.cc) are not ours to fix.
  foreach(kd_gtest_target IN ITEMS gtest gtest_main gmock gmock_main)
    target_compile_options(${kd_gtest_target} PRIVATE -w)
  endforeach()
  if(NOT TARGET GTest::gtest)  # GoogleTest 1.11+ defines these aliases itself
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# kd_add_test(NAME SOURCES... LIBS libs... [LABELS labels...] [PROPERTIES prop value...])
# One test binary; its cases are listed at test time, so cross builds run under an emulator.
# PROPERTIES are set on every case, next to the labels.
function(kd_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()
