# The test velkor_tested: writes the SHA-256 of each program in PROGRAMS
# into RECORD, as sha256sum does; the package step packs only those
# (scripts/package-checks.sh).
set(lines "")
foreach(program IN LISTS PROGRAMS)
  file(SHA256 "${program}" hash)
  string(APPEND lines "${hash}  ${program}\n")
endforeach()
file(WRITE "${RECORD}" "${lines}")
