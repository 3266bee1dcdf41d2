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
