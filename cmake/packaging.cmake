# Packages made by CPack from the install rules, the package step of each
# platform's workflow preset: on Linux the tarball and the Debian packages
# (`cpack --preset linux|arm64|armhf`), on Windows a zip of both Velkor.exe
# programs and their read-me (`cpack --preset windows`), each with its
# SHA-256 file beside it.  CPack packs the programs of the tree as they are
# (it builds nothing), and scripts/package-checks.sh, run on what it made,
# refuses any program whose tests did not pass in that tree.

set(VELKOR_MAINTAINER "Velkor developers <velkor@example.org>" CACHE STRING
    "Maintainer named in the packages: Name <address>")

set(CPACK_PACKAGE_NAME velkor)
set(CPACK_PACKAGE_VENDOR "The Velkor developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELKOR_MAINTAINER})
# The programs are stripped as they are built (CMakeLists.txt): packed as
# tested.
set(CPACK_STRIP_FILES OFF)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  # The zip: Velkor.exe (32-bit), its read-me and the notices of what both
  # programs contain (xxHash's license) at the top, the 64-bit Velkor.exe of
  # the windows64 build in x64\ (same name, so its boxes are captioned
  # "Velkor" too), and a SHA256 checksum file beside the zip.
  # scripts/windows-zip.sh packs the two the Windows tests built
  # (scripts/test-windows.sh), or, with VELKOR_WINDOWS_BUILD, builds both
  # first.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "Velkor-${PROJECT_VERSION}-win32")
  # Line ends for Notepad.
  configure_file(packaging/README-windows.txt README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  configure_file(packaging/THIRD-PARTY-NOTICES.txt THIRD-PARTY-NOTICES.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt
                ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
          DESTINATION . COMPONENT velkor)
  set(VELKOR_EXE64 "" CACHE FILEPATH
      "The 64-bit Velkor.exe to install in x64 (the 32-bit build's zip)")
  if(VELKOR_EXE64)
    # `cpack` in this tree alone has no 64-bit program to pack unless the
    # windows64 tree built it: it says what makes both.
    install(CODE "if(NOT EXISTS \"${VELKOR_EXE64}\")
  message(FATAL_ERROR \"No ${VELKOR_EXE64} to pack: build both with scripts/test-windows.sh, or make the zip with VELKOR_WINDOWS_BUILD=DIR scripts/windows-zip.sh OUTDIR, which builds both programs\")
endif()" COMPONENT velkor)
    install(PROGRAMS ${VELKOR_EXE64} DESTINATION x64 COMPONENT velkor)
  endif()
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL velkor)
  if(VELKOR_HAVE_DIALOG)
    list(APPEND CPACK_COMPONENTS_ALL velkor-dialog)
  endif()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Library dependencies as dpkg-shlibdeps finds them: none for a velkor
  # linked statically, the C library otherwise; GTK 3 for the helper.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The Debian architecture of the compiler's target (CPack would name the
  # host's for a cross build).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE target_triplet
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND dpkg-architecture -t${target_triplet}
                          -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE deb_arch ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(CMAKE_CROSSCOMPILING)
    # Packages of another processor (arm64, armhf): dpkg-shlibdeps reads no
    # foreign program.  A static velkor needs no library, so its package
    # depends on nothing.
    if(deb_arch)
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
    endif()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    if(NOT VELKOR_STATIC)
      message(WARNING "velkor is cross-built without VELKOR_STATIC: its "
        "Debian package names none of the libraries it needs")
    endif()
  endif()

  set(CPACK_DEBIAN_VELKOR_PACKAGE_NAME velkor)
  set(CPACK_DEBIAN_VELKOR_DESCRIPTION
"overwrite bytes inside existing files
velkor patches files in place from the command line: each source (literal
text, hexadecimal bytes, or the whole content of another file) is written
into the target at an offset, and consecutive sources land back to back.
It never creates, truncates or renames a file.
.
Failures appear in message boxes on the desktop (Wayland or X11) when the
velkor-dialog package is installed, on standard error otherwise; velkor
itself needs no X, Wayland or GTK library and runs on servers.")
  set(CPACK_DEBIAN_VELKOR_PACKAGE_RECOMMENDS velkor-dialog)

  set(CPACK_DEBIAN_VELKOR-DIALOG_PACKAGE_NAME velkor-dialog)
  set(CPACK_DEBIAN_VELKOR-DIALOG_DESCRIPTION
"message boxes of velkor on the desktop
velkor patches bytes inside existing files from the command line. This
package holds its dialog helper, a small GTK 3 program that velkor starts to
show each failure in a modal message box on a Wayland or X11 desktop, where
screen readers read it.")
  set(CPACK_DEBIAN_VELKOR-DIALOG_PACKAGE_DEPENDS "velkor (= ${PROJECT_VERSION})")

  # What Debian wants in every package beside the programs: the copyright and
  # a changelog in /usr/share/doc/<package>.  Left out of a plain install.
  configure_file(packaging/changelog.in changelog @ONLY)
  foreach(package IN LISTS CPACK_COMPONENTS_ALL)
    install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${package} EXCLUDE_FROM_ALL)
  endforeach()
  # The tarball velkor-<version>-linux-<processor>.tar.gz: the static
  # velkor, its manual page, a read-me and the notices, in a folder of the same name (its
  # own component; cmake/cpack-config.cmake gives the tarball that alone).
  set(processors
    "amd64:x86_64:x86-64 (amd64)"
    "arm64:arm64:64-bit ARM (aarch64, arm64)"
    "armhf:armhf:32-bit ARM, hard-float (ARMv7, armhf)")
  set(VELKOR_TARBALL_PROCESSOR ${deb_arch})
  set(VELKOR_PROCESSOR ${deb_arch})
  foreach(processor IN LISTS processors)
    string(REPLACE ":" ";" processor "${processor}")
    list(GET processor 0 arch)
    if(arch STREQUAL deb_arch)
      list(GET processor 1 VELKOR_TARBALL_PROCESSOR)
      list(GET processor 2 VELKOR_PROCESSOR)
    endif()
  endforeach()
  set(CPACK_PACKAGE_FILE_NAME
      "velkor-${PROJECT_VERSION}-linux-${VELKOR_TARBALL_PROCESSOR}")
  configure_file(packaging/README-linux.txt README @ONLY)
  install(TARGETS velkor RUNTIME DESTINATION ${CPACK_PACKAGE_FILE_NAME}
          COMPONENT tarball
          EXCLUDE_FROM_ALL)
  # The static velkor carries xxHash: its notice goes with it.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkor.1
                ${CMAKE_CURRENT_BINARY_DIR}/README
                ${CMAKE_CURRENT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.txt
          DESTINATION ${CPACK_PACKAGE_FILE_NAME} COMPONENT tarball
          EXCLUDE_FROM_ALL)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-config.cmake)
endif()

# The test step records the SHA-256 of the programs its tests run
# (tested.sha256 in the tree that runs them); the package step packs only
# those (scripts/package-checks.sh).  The Windows tests run in the windows64
# tree and start the 32-bit program too.
if(VELKOR_TESTS)
  set(tested $<TARGET_FILE:velkor>)
  if(VELKOR_HAVE_DIALOG)
    list(APPEND tested $<TARGET_FILE:velkor-dialog>)
  endif()
  if(WIN32 AND VELKOR_EXE32)
    list(APPEND tested ${VELKOR_EXE32})
  endif()
  add_test(NAME velkor_tested COMMAND ${CMAKE_COMMAND}
    -DRECORD=${CMAKE_BINARY_DIR}/tested.sha256 "-DPROGRAMS=${tested}"
    -P ${CMAKE_CURRENT_LIST_DIR}/record-tested.cmake)
  set_tests_properties(velkor_tested PROPERTIES LABELS quick)
endif()
set(CPACK_VELKOR_RECORD ${CMAKE_BINARY_DIR}/tested.sha256)
if(WIN32 AND VELKOR_EXE64)
  get_filename_component(exe64_tree "${VELKOR_EXE64}" DIRECTORY)
  set(CPACK_VELKOR_RECORD ${exe64_tree}/tested.sha256)
endif()

# Every package rewritten to the same bytes wherever it is made, then
# checked as a user meets it (scripts/package-checks.sh).
set(CPACK_VELKOR_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/reproducible.cmake
                             ${CMAKE_CURRENT_LIST_DIR}/package-checks.cmake)

include(CPack)
