# Run by CPack on each package it made, before it is copied out: the same
# source gives the same bytes wherever and whenever it is packed.  Every
# member is dated by SOURCE_DATE_EPOCH (else the last commit), owned by root,
# in name order, with modes that do not depend on the packer's umask:
# folders and programs 0755, other files 0644.
#   .deb     unpacked and packed again by dpkg-deb
#   .tar.gz  unpacked and packed again by tar and gzip -9n
#   .zip     written again by Python's zipfile, with no extra fields
# The packing itself is done by CPack; this only rewrites its result.

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${CPACK_VELKOR_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR epoch STREQUAL "")
    message(FATAL_ERROR "No SOURCE_DATE_EPOCH and no git history in "
      "${CPACK_VELKOR_SOURCE_DIR} to date the package by")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()

# run(<command>...): runs it, ends CPack with its output when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(failed)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed:\n${output}")
  endif()
endfunction()

# normalise(<tree>): the modes and dates of every file under <tree>.
function(normalise tree)
  run(find "${tree}" -type d -exec chmod 0755 {} +)
  run(find "${tree}" -type f -perm /111 -exec chmod 0755 {} +)
  run(find "${tree}" -type f ! -perm /111 -exec chmod 0644 {} +)
  run(find "${tree}" -exec touch -h -d "@${epoch}" {} +)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  if(package MATCHES "\\.tar\\.gz$")
    file(MAKE_DIRECTORY "${tree}")
    run(tar -xzf "${package}" -C "${tree}")
    normalise("${tree}")
    file(GLOB top RELATIVE "${tree}" "${tree}/*")
    execute_process(
      COMMAND tar -C "${tree}" --sort=name --owner=0 --group=0 --numeric-owner
              -cf - ${top}
      COMMAND gzip -9n
      OUTPUT_FILE "${package}" RESULTS_VARIABLE results)
    if(NOT results STREQUAL "0;0")
      message(FATAL_ERROR "Packing ${package} again failed: ${results}")
    endif()
    file(REMOVE_RECURSE "${tree}")
  elseif(package MATCHES "\\.deb$")
    run(dpkg-deb -R "${package}" "${tree}")
    normalise("${tree}")
    file(REMOVE "${package}")
    run(${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
        dpkg-deb --root-owner-group -Zxz -b "${tree}" "${package}")
    file(REMOVE_RECURSE "${tree}")
  elseif(package MATCHES "\\.zip$")
    run(python3 -c [=[
import sys, time, zipfile
path, epoch = sys.argv[1], max(int(sys.argv[2]), 315532800)  # zip: 1980 on
with zipfile.ZipFile(path) as old:
    members = [(info.filename, old.read(info)) for info in old.infolist()]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as new:
    for name, data in sorted(members):
        info = zipfile.ZipInfo(name, time.gmtime(epoch)[:6])
        info.create_system = 3  # Unix: the modes below
        folder = name.endswith("/")
        mode = 0o40755 if folder else 0o100755 if name.endswith(".exe") else 0o100644
        info.external_attr = mode << 16 | (0x10 if folder else 0)
        info.compress_type = zipfile.ZIP_STORED if folder else zipfile.ZIP_DEFLATED
        new.writestr(info, data)
]=] "${package}" "${epoch}")
  endif()
endforeach()
