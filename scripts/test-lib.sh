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

# step <name> <command>...: runs one step of a run and notes its time for
# step_table; a step that fails ends the run (set -e) with its time noted.
step_names=()
step_seconds=()
step() {
  local name=$1 start=$EPOCHREALTIME status=0
  shift
  echo "== $name"
  "$@" || status=$?
  step_names+=("$name")
  step_seconds+=("$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')")
  ((status == 0)) || { step_names[-1]+=" (FAILED)"; return "$status"; }
}

# step_table: the steps run so far and their seconds, and the total.
step_table() {
  local i total=0
  echo "== where the time went"
  for i in "${!step_names[@]}"; do
    printf '%-56s %5s s\n' "${step_names[$i]}" "${step_seconds[$i]}"
    total=$((total + step_seconds[i]))
  done
  printf '%-56s %5s s\n' "in all" "$total"
}
