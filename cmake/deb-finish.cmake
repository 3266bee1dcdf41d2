# Run by CPack on the install tree of the Debian packages, before packing:
# Debian ships manual pages and changelogs compressed with gzip -9n, and a
# statically linked velkor carries a lintian override that says it is meant.

file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(compress ${files})
list(FILTER compress INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$|/share/doc/[^/]+/changelog$")
foreach(file IN LISTS compress)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9nf ${file} failed")
  endif()
endforeach()

set(programs ${files})
list(FILTER programs INCLUDE REGEX "/bin/velkor$")
foreach(program IN LISTS programs)
  # A static executable has no dynamic section, so no library it needs; a
  # static-pie one is a shared object to lintian and needs no override.
  execute_process(COMMAND readelf -h -d "${program}"
                  OUTPUT_VARIABLE elf RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "readelf cannot read ${program}")
  endif()
  if(elf MATCHES "Type: +EXEC" AND NOT elf MATCHES "\\(NEEDED\\)")
    get_filename_component(usr "${program}" DIRECTORY)
    get_filename_component(usr "${usr}" DIRECTORY)
    file(WRITE "${usr}/share/lintian/overrides/velkor"
"# velkor is linked statically on purpose: a patch starts without loading
# any shared library, and the program runs on systems of any C library.
velkor: statically-linked-binary [usr/bin/velkor]
")
  endif()
endforeach()
