#!/usr/bin/env bash
# Measures velkor against the tools users otherwise patch files with, side by
# side on scratch files in the page cache, checks that every tool left the
# same bytes, and prints a table of medians (hyperfine) and peak memory
# (/usr/bin/time -v) with ratios.
#
# Usage: bench/bench.sh [--quick]
#   --quick  one run each on small files: only keeps the script working (CI);
#            its times mean nothing.
# Environment: VELKOR (default build/velkor), BENCH_DIR (default a folder
# under ${TMPDIR:-/tmp}, removed afterwards).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = --quick ] && quick=1

velkor=$(realpath "${VELKOR:-build/velkor}")
[ -x "$velkor" ] || { echo "no velkor at $velkor: build it first" >&2; exit 1; }
# The system's Python, not a wrapper that a version manager may put first.
python=/usr/bin/python3
[ -x $python ] || python=$(command -v python3)
for tool in hyperfine dd xxd $python cc /usr/bin/time; do
  command -v "$tool" >/dev/null ||
    { echo "$tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/velkor-bench.XXXXXX")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/floor" bench/floor.c
results="$work/results.tsv"
: >"$results"

# On a shared machine the load changes while the tools run one after another,
# so each row runs in rounds, its tools taking turns, and the median is taken
# over the runs of all rounds.
if ((quick)); then
  rounds=1 small_runs=(--runs 1) big_runs=(--runs 1) huge_runs=(--runs 1)
  dd_runs=(--runs 1)
  patches=50 patch_file=$((64 << 10))
  mid_source=$((2 << 20)) mid_target=$((4 << 20))
  huge_source=$((5 << 20))
else
  rounds=16 small_runs=(--warmup 5 --runs 25) big_runs=(--warmup 1 --runs 1)
  huge_runs=(--runs 1) dd_runs=(--runs 1)
  patches=1000 patch_file=$((1 << 20))
  mid_source=$((200 << 20)) mid_target=$((400 << 20))
  huge_source=$((2 << 30))
fi

# Makes a file of `size` random bytes.
random_file() { head -c "$2" /dev/urandom >"$1"; }

# Runs one tool on its own copy of the row's target: times it with hyperfine,
# takes its peak memory from one more run under /usr/bin/time -v (in its
# first round), then checks its bytes against velkor's, which runs first.
# Usage: measure ROW TOOL RUNS... -- COMMAND (with @T@ for the target)
measure() {
  local row=$1 tool=$2
  shift 2
  local runs=()
  while [ "$1" != -- ]; do runs+=("$1"); shift; done
  shift
  local target="$work/target.$row.$tool"
  cp "$work/$row.orig" "$target"
  local command="" word
  for word in "$@"; do command+=" $(printf %q "${word//@T@/$target}")"; done
  hyperfine -N --style none "${runs[@]}" --export-json "$work/h.json" \
    -n "$tool" "$command" >/dev/null 2>&1 ||
    { echo "$tool failed: $command" | cut -c1-300 >&2; exit 1; }
  local times="$work/times.$row.$tool" first=0
  [ -e "$times" ] || first=1
  if ((first)); then
    local rss
    rss=$(sh -c "/usr/bin/time -v $command" 2>&1 >/dev/null |
      awk -F: '/Maximum resident set size/ {print $2 + 0}')
    printf '%s\t%s\t%s\n' "$row" "$tool" "$rss" >>"$results"
  fi
  $python -c 'import json, sys
for t in json.load(open(sys.argv[1]))["results"][0]["times"]: print(t)' \
    "$work/h.json" >>"$times"
  if [ "$tool" = velkor ] && ((first)); then
    mv "$target" "$work/$row.expected"
  else
    # Later rounds repeat the same work: their bytes are checked once.
    ((!first)) || cmp -s "$target" "$work/$row.expected" ||
      { echo "$tool left other bytes than velkor in row $row" >&2; exit 1; }
    rm -f "$target"
  fi
}

# Runs FUNCTION for each tool, in `rounds` rounds.  Each round starts one
# tool further down the list, so that no tool always follows the same one
# (a heavy one leaves work behind for the next); velkor opens the first.
# Usage: in_rounds FUNCTION TOOL...
in_rounds() {
  local run_tool=$1 round i
  shift
  local tools=("$@")
  for ((round = 0; round < rounds; ++round)); do
    for ((i = 0; i < ${#tools[@]}; ++i)); do
      $run_tool "${tools[(round + i) % ${#tools[@]}]}"
    done
  done
}

# 1. Three bytes at offset 2 of a 4 KiB file.
random_file "$work/small.orig" 4096
printf abc >"$work/abc"
echo "00000002: 616263" >"$work/small.xxd"
small() {
  case $1 in
    velkor) measure small velkor "${small_runs[@]}" -- "$velkor" /F@T@ /O2 abc ;;
    floor) measure small floor "${small_runs[@]}" -- "$work/floor" @T@ 2 abc ;;
    dd) measure small dd "${small_runs[@]}" -- \
      dd "if=$work/abc" of=@T@ bs=1 seek=2 conv=notrunc status=none ;;
    xxd) measure small xxd "${small_runs[@]}" -- xxd -r "$work/small.xxd" @T@ ;;
    python) measure small python "${small_runs[@]}" -- $python -c \
      "f=open('@T@','r+b'); f.seek(2); f.write(b'abc')" ;;
  esac
}
in_rounds small velkor floor dd xxd python

# 2. One-byte patches at random offsets of a file, all in one run.
random_file "$work/many.orig" "$patch_file"
python3 - "$work" "$patches" "$patch_file" <<'EOF'
import os, random, sys
work, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(10)
patches = [(rng.randrange(size), rng.randrange(256)) for _ in range(count)]
os.makedirs(f"{work}/byte", exist_ok=True)
for value in range(256):
    open(f"{work}/byte/{value:02x}", "wb").write(bytes([value]))
with open(f"{work}/many.args", "w") as f:
    f.write(" ".join(f"/O{o} ${v:02x}" for o, v in patches))
with open(f"{work}/many.xxd", "w") as f:
    f.writelines(f"{o:08x}: {v:02x}\n" for o, v in patches)
with open(f"{work}/many.list", "w") as f:
    f.writelines(f"{o} {v}\n" for o, v in patches)
with open(f"{work}/many.dd", "w") as f:
    f.writelines(f"dd if={work}/byte/{v:02x} of=\"$1\" bs=1 seek={o} "
                 "conv=notrunc status=none\n" for o, v in patches)
EOF
many() {
  case $1 in
    # shellcheck disable=SC2046  # one argument per word
    velkor) measure many velkor "${small_runs[@]}" -- \
      "$velkor" /F@T@ $(cat "$work/many.args") ;;
    xxd) measure many xxd "${small_runs[@]}" -- xxd -r "$work/many.xxd" @T@ ;;
    python) measure many python "${small_runs[@]}" -- $python -c \
      "f=open('@T@','r+b'); [(f.seek(int(o)), f.write(bytes([int(v)]))) for o, v in (l.split() for l in open('$work/many.list'))]" ;;
    dd) measure many dd "${dd_runs[@]}" -- sh "$work/many.dd" @T@ ;;
  esac
}
in_rounds many velkor xxd python dd

# 3. A large file source into the middle of a file twice its size, and 4. a
# huge one (2 GiB in the full run) into a small file, which it extends.
random_file "$work/mid.src" "$mid_source"
random_file "$work/mid.orig" "$mid_target"
# In whole MiB, which dd counts its seek in here.
middle=$(((mid_target - mid_source) / 2 >> 20 << 20))
random_file "$work/huge.src" "$huge_source"
random_file "$work/huge.orig" $((2 << 20))
large() {
  case $1 in
    velkor) measure $row velkor "${runs[@]}" -- \
      "$velkor" /F@T@ "/O$at" "@$source" ;;
    dd) measure $row dd "${runs[@]}" -- \
      dd "if=$source" of=@T@ bs=1M seek=$((at >> 20)) conv=notrunc status=none ;;
    python) measure $row python "${runs[@]}" -- $python -c \
      "f=open('@T@','r+b'); f.seek($at); f.write(open('$source','rb').read())" ;;
  esac
}
for row in mid huge; do
  at=$middle runs=("${big_runs[@]}")
  [ $row = huge ] && at=$((1 << 20)) runs=("${huge_runs[@]}")
  source="$work/$row.src"
  in_rounds large velkor dd python
  rm -f "$work/$row.expected"
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
$python - "$results" "$quick" "$patches" "$mid_source" "$huge_source" <<'EOF'
import os, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    row, tool, rss = line.split("\t")
    times = [float(t) for t in
             open(os.path.join(os.path.dirname(sys.argv[1]), f"times.{row}.{tool}"))]
    rows.setdefault(row, []).append(
        (tool, statistics.median(times), len(times), int(rss)))
quick, patches = sys.argv[2] == "1", int(sys.argv[3])
mib = lambda n: f"{int(n) / 2**20:g} MiB" if int(n) < 2**30 else f"{int(n) / 2**30:g} GiB"
work = {
    "small": "3 bytes at offset 2 of a 4 KiB file",
    "many": f"{patches:,} one-byte patches, one run",
    "mid": f"a {mib(sys.argv[4])} @ source into the middle of a file twice its size",
    "huge": f"a {mib(sys.argv[5])} @ source into a 2 MiB file",
}
names = {"velkor": "velkor", "floor": "static C floor", "dd": "dd conv=notrunc",
         "xxd": "xxd -r", "python": "python3 -c open(...,'r+b')"}
names_many_dd = f"{patches:,} dd calls"
print("| work | tool | median | runs | peak RSS | velkor's time ÷ tool's |")
print("|---|---|---:|---:|---:|---:|")
for row, results in rows.items():
    base = results[0][1]
    for tool, median, runs, rss in results:
        name = names_many_dd if (row, tool) == ("many", "dd") else names[tool]
        ms = f"{median * 1000:.3g} ms" if median < 1 else f"{median:.2f} s"
        ratio = "" if tool == "velkor" else f"{base / median:.3g}"
        print(f"| {work[row] if tool == 'velkor' else ''} | {name} | {ms} "
              f"| {runs} | {rss / 1024:.1f} MB | {ratio} |")
if quick:
    print("\n(quick mode: one run each on small files; the times mean nothing)")
EOF
cpu=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
echo
echo "Machine: $cpu, $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 2^20}' /proc/meminfo),"
echo "Linux $(uname -r), scratch files on $(df -T "$work" | awk 'NR == 2 {print $2}');"
echo "load average (1, 5, 15 min) $load_before before, $load_after after."
