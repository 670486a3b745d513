# Release artifacts, made by CPack from the install rules (scripts/package makes all three):
#   Linux:   kambelin-detect_<version>-<release>_<arch>.deb  binary in /usr/bin, README, copyright
#            and changelog in /usr/share/doc/kambelin-detect, the man page; dependencies from
#            dpkg-shlibdeps. <arch> is amd64 from the native build, arm64 from the linux-arm64
#            cross build (its toolchain file sets KD_DEBIAN_ARCH), whose dependencies are read
#            from the arm64 libraries installed beside the host's (Debian multiarch)
#   Windows: kambelin-detect-<version>-win64.zip  the statically linked .exe (version resource and
#            manifest below) and README.txt
# The version is the project's (CMakeLists.txt); the program's banner takes it from there too.

include(GNUInstallDirs)

set(KD_PACKAGE_MAINTAINER "kambelin-detect developers <kambelin-detect@example.org>"
    CACHE STRING "Maintainer named in the Debian package")
set(KD_DEBIAN_RELEASE 1)
set(kd_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(kd_generated ${CMAKE_BINARY_DIR}/packaging)

# cpack installs what has been built; it need not build every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kambelin-detect developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list the Kambelin networked microphones on the local network")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(KD_INSTALL_BINDIR .)
  # The linker has stripped the .exe already (cmake/mingw-w64.cmake); strip would put a time stamp
  # into its PE header.
  set(CPACK_STRIP_FILES OFF)

  # The README as plain text with Windows line ends, rewritten only when it changes.
  file(READ ${PROJECT_SOURCE_DIR}/README.md kd_readme)
  string(REPLACE "\n" "\r\n" kd_readme "${kd_readme}")
  file(WRITE ${kd_generated}/README.txt.new "${kd_readme}")
  configure_file(${kd_generated}/README.txt.new ${kd_generated}/README.txt COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  install(FILES ${kd_generated}/README.txt DESTINATION .)

  # Version information and the manifest (UTF-8 as the active code page), compiled by windres.
  enable_language(RC)
  set(kd_quad)
  foreach(kd_number IN ITEMS "${PROJECT_VERSION_MAJOR}" "${PROJECT_VERSION_MINOR}"
                             "${PROJECT_VERSION_PATCH}" "${PROJECT_VERSION_TWEAK}")
    if(kd_number STREQUAL "")
      set(kd_number 0)
    endif()
    list(APPEND kd_quad ${kd_number})
  endforeach()
  list(JOIN kd_quad "." KD_VERSION_QUAD)
  list(JOIN kd_quad "," KD_VERSION_COMMAS)
  set(KD_MANIFEST_FILE ${kd_generated}/kambelin-detect.manifest)
  configure_file(${kd_packaging}/windows/kambelin-detect.manifest.in ${KD_MANIFEST_FILE} @ONLY)
  configure_file(${kd_packaging}/windows/kambelin-detect.rc.in ${kd_generated}/kambelin-detect.rc
                 @ONLY)
  set(KD_WINDOWS_RESOURCE ${kd_generated}/kambelin-detect.rc)
  set_source_files_properties(${KD_WINDOWS_RESOURCE} PROPERTIES OBJECT_DEPENDS ${KD_MANIFEST_FILE})

  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(KD_PACKAGE_FILE ${PROJECT_NAME}-${PROJECT_VERSION}-win64.zip)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
else()
  set(KD_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})

  # The man page and the Debian changelog, compressed as Debian wants them (gzip -9, no name or
  # time stamp inside).
  find_program(KD_GZIP gzip REQUIRED)
  configure_file(${kd_packaging}/kambelin-detect.1.in ${kd_generated}/kambelin-detect.1 @ONLY)
  configure_file(${kd_packaging}/debian/changelog.in ${kd_generated}/changelog.Debian @ONLY)
  set(kd_compressed)
  foreach(file kambelin-detect.1 changelog.Debian)
    add_custom_command(OUTPUT ${kd_generated}/${file}.gz
                       COMMAND ${KD_GZIP} -9 -n -c ${kd_generated}/${file} > ${kd_generated}/${file}.gz
                       DEPENDS ${kd_generated}/${file}
                       VERBATIM)
    list(APPEND kd_compressed ${kd_generated}/${file}.gz)
  endforeach()
  add_custom_target(kd_package_docs ALL DEPENDS ${kd_compressed})

  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${kd_packaging}/debian/copyright
                ${kd_generated}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${kd_generated}/kambelin-detect.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${kd_packaging}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${PROJECT_NAME})

  if(NOT KD_DEBIAN_ARCH)  # a native build: the machine's own
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KD_DEBIAN_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT KD_DEBIAN_ARCH)
      set(KD_DEBIAN_ARCH amd64)
    endif()
  endif()
  set(KD_PACKAGE_FILE
      ${PROJECT_NAME}_${PROJECT_VERSION}-${KD_DEBIAN_RELEASE}_${KD_DEBIAN_ARCH}.deb)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KD_DEBIAN_ARCH})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KD_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${KD_DEBIAN_RELEASE})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The long description; CPack puts the summary above it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "A console tool for sound and AV technicians: it finds Kambelin networked
microphones on the local link by Multicast DNS / DNS-SD and keeps a live list
of them (IP address, connection type, MAC address, serial number, time last
detected) until Enter is pressed. It carries its own mDNS querier, so no Avahi
daemon needs to be running.")
endif()

# Time stamps from the commit (cmake/Reproducible.cmake).
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackTimestamps.cmake.in
               ${kd_generated}/cpack-timestamps.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${kd_generated}/cpack-timestamps.cmake)

include(CPack)
