# Shell helpers shared by the test scripts; sourced, not run:
#   . "$(dirname "$0")/test-lib.sh"

# fail <message>: says what failed on standard error and ends the script.
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# expect_equal <what> <expected> <actual>
expect_equal() {
  [ "$2" = "$3" ] || fail "$1: expected
$2
but got
$3"
}

# record_tested <program>...: records the SHA-256 of each program, whose
# tests have just passed, in tested.sha256 beside it; the release files take
# only programs recorded so (scripts/release.sh).
record_tested() {
  local program
  for program in "$@"; do
    (cd "$(dirname "$program")" && sha256sum "$(basename "$program")") \
      >>"$(dirname "$program")/tested.sha256"
    echo "tested: $(cut -c1-16 <<<"$(sha256sum "$program")") $program"
  done
}
