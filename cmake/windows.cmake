# Velkor.exe as a Windows program: its resources (the application manifest
# and the version) and, given a certificate, its Authenticode signature.
# Included by CMakeLists.txt for Windows builds, 32-bit and 64-bit alike.

enable_language(RC)

# The version of project(), the one source of it, as the four numbers of a
# version resource.
set(VELKOR_RC_VERSION ${PROJECT_VERSION_MAJOR})
foreach(part MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    string(APPEND VELKOR_RC_VERSION ",0")
  else()
    string(APPEND VELKOR_RC_VERSION ",${PROJECT_VERSION_${part}}")
  endif()
endforeach()
# The copyright as the Debian packages state it: "Copyright: <year> <holder>".
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright copyright
     REGEX "^Copyright: " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright: *" "" VELKOR_COPYRIGHT "${copyright}")
string(REGEX REPLACE "^[-0-9, ]+" "" VELKOR_COPYRIGHT_HOLDER
       "${VELKOR_COPYRIGHT}")
if(VELKOR_COPYRIGHT STREQUAL "" OR VELKOR_COPYRIGHT_HOLDER STREQUAL "")
  message(FATAL_ERROR "packaging/copyright has no \"Copyright: <year> <holder>\" line")
endif()
set(VELKOR_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/src/velkor.manifest)
configure_file(src/velkor.rc.in velkor.rc @ONLY)
target_sources(velkor PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/velkor.rc)
# windres reads the manifest itself, where CMake's scan of includes misses it.
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/velkor.rc PROPERTIES
  OBJECT_DEPENDS ${VELKOR_MANIFEST})

# Stripped when linked (CMakeLists.txt), not when packed: stripping after
# signing would break the signature.  No time stamp in the PE header: two
# links of the same source give the same bytes.
target_link_options(velkor PRIVATE -Wl,--no-insert-timestamp)

# Signing, for a release: after each link, Velkor.exe is signed in place with
# osslsigncode.  The password comes from the environment at build time and
# is never stored in the build tree or shown in its logs.
set(VELKOR_SIGN_PKCS12 "" CACHE FILEPATH
  "Sign Velkor.exe with this PKCS#12 certificate and key (password in the environment variable VELKOR_SIGN_PASSWORD)")
set(VELKOR_SIGN_TIMESTAMP "" CACHE STRING
  "URL of an RFC 3161 timestamp server for the signature (none: no timestamp)")
if(VELKOR_SIGN_PKCS12)
  get_filename_component(pkcs12 "${VELKOR_SIGN_PKCS12}" ABSOLUTE)
  if(NOT EXISTS "${pkcs12}")
    message(FATAL_ERROR "VELKOR_SIGN_PKCS12: no file ${pkcs12}")
  endif()
  find_program(VELKOR_OSSLSIGNCODE osslsigncode)
  if(NOT VELKOR_OSSLSIGNCODE)
    message(FATAL_ERROR "VELKOR_SIGN_PKCS12 is set, but osslsigncode is not installed (Debian: osslsigncode)")
  endif()
  set(timestamp)
  if(VELKOR_SIGN_TIMESTAMP)
    set(timestamp "${VELKOR_SIGN_TIMESTAMP}")
  endif()
  add_custom_command(TARGET velkor POST_BUILD
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/sign-windows.sh
            ${VELKOR_OSSLSIGNCODE} "${pkcs12}" $<TARGET_FILE:velkor> ${timestamp}
    COMMENT "Signing Velkor.exe"
    VERBATIM)
endif()
