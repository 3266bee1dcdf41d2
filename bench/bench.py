#!/usr/bin/python3
"""Measures velkor against the tools users otherwise patch files with.

Each row of work runs side by side on scratch files in the page cache: every
tool gets its own copy of the row's target, hyperfine times it, one more run
under /usr/bin/time -v gives its peak memory, and its bytes are compared with
the row's expected result, built here with plain Python file operations.
Prints a markdown table of medians and peak memory with ratios, the targets
the maintainers compare against (not asserted), and a line about the machine.

Usage: bench/bench.py [--quick]
  --quick  one run each on small files: only keeps the program working (CI);
           its times mean nothing.
Environment: VELKOR (default build/velkor; a relative path is taken from the
project folder), BENCH_DIR (default $TMPDIR or /tmp), where a scratch folder
is made and removed again on every exit, Ctrl-C included.
"""

import argparse
import contextlib
import dataclasses
import datetime
import json
import os
import random
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
MIB = 1 << 20
GIB = 1 << 30
# Stands for the path of the target in the words of a tool's command.
TARGET = "@T@"


class BenchError(Exception):
    """Ends the run with its message: a missing tool, a tool that failed, a
    tool that left other bytes than expected."""


@dataclasses.dataclass
class Settings:
    rounds: int
    small_runs: list  # hyperfine options for each round of a fast row
    mid_runs: list
    huge_runs: list
    dd_runs: list  # for 1,000 dd calls
    patches: int
    patch_file: int
    mid_source: int
    mid_target: int
    huge_source: int


# On a shared machine the load changes while the tools run one after
# another, so each row runs in rounds, its tools taking turns, and the median
# is taken over the runs of all rounds.
FULL = Settings(rounds=16, small_runs=["--warmup", "5", "--runs", "25"],
                mid_runs=["--warmup", "1", "--runs", "1"],
                huge_runs=["--runs", "1"], dd_runs=["--runs", "1"],
                patches=1000, patch_file=MIB, mid_source=200 * MIB,
                mid_target=400 * MIB, huge_source=2 * GIB)
QUICK = Settings(rounds=1, small_runs=["--runs", "1"], mid_runs=["--runs", "1"],
                 huge_runs=["--runs", "1"], dd_runs=["--runs", "1"],
                 patches=50, patch_file=64 << 10, mid_source=2 * MIB,
                 mid_target=4 * MIB, huge_source=4 * MIB)


@dataclasses.dataclass
class Tool:
    key: str
    name: str  # as the table shows it
    command: list  # with TARGET for the target's path
    runs: list  # hyperfine options for each round
    times: list = dataclasses.field(default_factory=list)
    peak_kib: int = 0

    def argv(self, target):
        return [word.replace(TARGET, target) for word in self.command]


@dataclasses.dataclass
class Row:
    key: str
    work: str  # as the table shows it
    original: str  # the target before any tool ran
    expected: str  # the target as every tool must leave it
    tools: list


def size_text(n):
    if n >= GIB:
        return f"{n / GIB:g} GiB"
    if n >= MIB:
        return f"{n / MIB:g} MiB"
    return f"{n / 1024:g} KiB"


def random_file(path, size):
    with open(path, "wb") as f:
        while size > 0:
            piece = min(size, MIB)
            f.write(os.urandom(piece))
            size -= piece


def write_into(path, at, data=None, source=None):
    """Writes `data`, or the whole file `source`, into `path` at `at`."""
    with open(path, "r+b") as f:
        f.seek(at)
        if data is not None:
            f.write(data)
        else:
            with open(source, "rb") as s:
                shutil.copyfileobj(s, f, MIB)


def call(argv, capture=False):
    """Runs a measuring tool in a process group of its own, so that the
    program it measures stops with it on Ctrl-C or any other exit."""
    process = subprocess.Popen(
        argv, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE if capture else subprocess.DEVNULL, text=True,
        start_new_session=True)
    try:
        _, stderr = process.communicate()
    except BaseException:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise
    return process.returncode, stderr


def first_difference(a, b):
    """None when the files hold the same bytes, else a text saying where they
    part."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        at = 0
        while True:
            pa, pb = fa.read(MIB), fb.read(MIB)
            if pa != pb:
                n = min(len(pa), len(pb))
                i = next((i for i in range(n) if pa[i] != pb[i]), n)
                if i < n:
                    return (f"byte {at + i:,} is {pa[i]:#04x}, expected "
                            f"{pb[i]:#04x}")
                return (f"it is {os.path.getsize(a):,} bytes long, the "
                        f"expected {os.path.getsize(b):,}")
            if not pa:
                return None
            at += len(pa)


class Bench:
    def __init__(self, settings, velkor, work):
        self.s = settings
        self.velkor = velkor
        self.work = work
        self.rows = []

    def path(self, name):
        return os.path.join(self.work, name)

    def hyperfine(self, row, tool, argv):
        report = self.path("hyperfine.json")
        code, stderr = call(
            ["hyperfine", "-N", "--style", "none", *tool.runs,
             "--export-json", report, "-n", tool.key, shlex.join(argv)],
            capture=True)
        if code != 0:
            raise BenchError(
                f"{tool.name} failed in the row \"{row.work}\": "
                f"{shlex.join(argv)[:300]}\n{stderr.strip()[-1000:]}")
        with open(report) as f:
            tool.times += json.load(f)["results"][0]["times"]

    def peak_memory(self, argv):
        report = self.path("time.txt")
        if call(["/usr/bin/time", "-v", "-o", report, *argv])[0] != 0:
            raise BenchError(f"{shlex.join(argv)[:300]} failed under "
                             "/usr/bin/time -v")
        with open(report) as f:
            for line in f:
                if "Maximum resident set size" in line:
                    return int(line.rsplit(":", 1)[1])
        raise BenchError("/usr/bin/time -v gave no peak memory")

    def measure(self, row, tool, first):
        """Runs one tool on its own copy of the row's target; in the first
        round also takes its peak memory and checks its bytes."""
        target = self.path(f"target.{row.key}.{tool.key}")
        shutil.copyfile(row.original, target)
        argv = tool.argv(target)
        self.hyperfine(row, tool, argv)
        if first:
            # Later rounds repeat the same work: their bytes are checked once.
            difference = first_difference(target, row.expected)
            if difference:
                raise BenchError(
                    f"{tool.name} left other bytes than expected in the row "
                    f"\"{row.work}\": {difference}")
            tool.peak_kib = self.peak_memory(argv)
        os.remove(target)

    def run_row(self, row):
        """Runs the row's tools in rounds. Each round starts one tool further
        down the list, so that no tool always follows the same one (a heavy
        one leaves work behind for the next); velkor opens the first."""
        n = len(row.tools)
        for round in range(self.s.rounds):
            for i in range(n):
                self.measure(row, row.tools[(round + i) % n], round == 0)
        self.rows.append(row)

    def small(self, floor):
        s = self.s
        original, expected = self.path("small.orig"), self.path("small.expected")
        random_file(original, 4096)
        shutil.copyfile(original, expected)
        write_into(expected, 2, b"abc")
        abc, xxd = self.path("abc"), self.path("small.xxd")
        with open(abc, "wb") as f:
            f.write(b"abc")
        with open(xxd, "w") as f:
            f.write("00000002: 616263\n")
        runs = s.small_runs
        self.run_row(Row("small", "3 bytes at offset 2 of a 4 KiB file",
                         original, expected, [
            Tool("velkor", "velkor", [self.velkor, f"/F{TARGET}", "/O2", "abc"], runs),
            Tool("floor", "static C floor (open, pwrite, close)",
                 [floor, TARGET, "2", "abc"], runs),
            Tool("dd", "dd conv=notrunc",
                 ["dd", f"if={abc}", f"of={TARGET}", "bs=1", "seek=2",
                  "conv=notrunc", "status=none"], runs),
            Tool("xxd", "xxd -r", ["xxd", "-r", xxd, TARGET], runs),
            Tool("python", "python3 -c open(...,'r+b')",
                 [PYTHON, "-c", f"f=open('{TARGET}','r+b'); f.seek(2); "
                  "f.write(b'abc')"], runs),
        ]))

    def many(self, floor_each):
        s = self.s
        original, expected = self.path("many.orig"), self.path("many.expected")
        random_file(original, s.patch_file)
        rng = random.Random(10)
        patches = [(rng.randrange(s.patch_file), rng.randrange(256))
                   for _ in range(s.patches)]
        with open(original, "rb") as f:
            data = bytearray(f.read())
        for at, value in patches:
            data[at] = value
        with open(expected, "wb") as f:
            f.write(data)
        words = [w for at, value in patches for w in (f"/O{at}", f"${value:02x}")]
        byte = self.path("byte")
        os.mkdir(byte)
        for value in range(256):
            with open(os.path.join(byte, f"{value:02x}"), "wb") as f:
                f.write(bytes([value]))
        xxd, listing, dd = (self.path(f"many.{e}") for e in ("xxd", "list", "dd"))
        with open(xxd, "w") as f:
            f.writelines(f"{at:08x}: {value:02x}\n" for at, value in patches)
        with open(listing, "w") as f:
            f.writelines(f"{at} {value}\n" for at, value in patches)
        with open(dd, "w") as f:
            f.writelines(
                f"dd if={byte}/{value:02x} of=\"$1\" bs=1 seek={at} "
                "conv=notrunc status=none\n" for at, value in patches)
        runs = s.small_runs
        self.run_row(Row("many", f"{s.patches:,} one-byte patches, one run",
                         original, expected, [
            Tool("velkor", "velkor", [self.velkor, f"/F{TARGET}", *words], runs),
            Tool("floor", "static C floor, per patch (open, size, pwrite, close)",
                 [floor_each, TARGET, *words], runs),
            Tool("xxd", "xxd -r (keeps one handle, checks nothing per patch)",
                 ["xxd", "-r", xxd, TARGET], runs),
            Tool("python", "python3 -c open(...,'r+b')",
                 [PYTHON, "-c", f"f=open('{TARGET}','r+b'); "
                  "[(f.seek(int(o)), f.write(bytes([int(v)]))) for o, v in "
                  f"(l.split() for l in open('{listing}'))]"], runs),
            Tool("dd", f"{s.patches:,} dd calls", ["sh", dd, TARGET],
                 s.dd_runs),
        ]))

    def large(self, key, work, source, original, at, runs):
        """A file source into a file: velkor, dd and Python."""
        expected = self.path(f"{key}.expected")
        shutil.copyfile(original, expected)
        write_into(expected, at, source=source)
        # dd counts its seek in blocks of 1 MiB here.
        assert at % MIB == 0
        self.run_row(Row(key, work, original, expected, [
            Tool("velkor", "velkor",
                 [self.velkor, f"/F{TARGET}", f"/O{at}", f"@{source}"], runs),
            Tool("dd", "dd conv=notrunc",
                 ["dd", f"if={source}", f"of={TARGET}", "bs=1M", f"seek={at // MIB}",
                  "conv=notrunc", "status=none"], runs),
            Tool("python", "python3 -c open(...,'r+b')",
                 [PYTHON, "-c", f"f=open('{TARGET}','r+b'); f.seek({at}); "
                  f"f.write(open('{source}','rb').read())"], runs),
        ]))
        os.remove(expected)


def table(rows, quick):
    """The markdown table: one line per tool, the row's work on its first."""
    lines = ["| work | tool | median | runs | peak RSS | velkor's time ÷ tool's |",
             "|---|---|---:|---:|---:|---:|"]
    for row in rows:
        base = statistics.median(row.tools[0].times)
        for tool in row.tools:
            median = statistics.median(tool.times)
            time = (f"{median * 1000:.3g} ms" if median < 1
                    else f"{median:.2f} s")
            ratio = "" if tool.key == "velkor" else f"{base / median:.3g}"
            work = row.work if tool is row.tools[0] else ""
            lines.append(f"| {work} | {tool.name} | {time} | {len(tool.times)} "
                         f"| {tool.peak_kib / 1024:.1f} MiB | {ratio} |")
    if quick:
        lines += ["", "(quick mode: one run each on small files; the times "
                  "mean nothing)"]
    return lines


def targets(rows):
    """The maintainers' targets, each with this run's figure: printed, not
    asserted."""
    by_key = {row.key: row for row in rows}

    def median(row, tool):
        return statistics.median(
            next(t for t in by_key[row].tools if t.key == tool).times)

    def verdict(met):
        return "met" if met else "missed"

    lines = ["Targets (medians of this run; printed, not asserted):"]
    if "many" in by_key:
        work = by_key["many"].work.split(",")[0]
        floor = median("many", "velkor") / median("many", "floor")
        lines.append(f"- {work}: velkor takes {floor:.3g} × the per-patch "
                     f"floor's time (at most 1.10): {verdict(floor <= 1.10)}")
        dd = median("many", "dd") / median("many", "velkor")
        lines.append(f"- {work}: velkor is {dd:.3g} × as fast as the dd calls "
                     f"(at least 200): {verdict(dd >= 200)}")
    if "small" in by_key:
        floor = median("small", "velkor") / median("small", "floor")
        lines.append(f"- a small patch: velkor takes {floor:.3g} × its "
                     f"floor's time (at most 1.10): {verdict(floor <= 1.10)}")
    for key in ("mid", "huge"):
        if key in by_key:
            dd = median(key, "velkor") / median(key, "dd")
            peak = by_key[key].tools[0].peak_kib * 1024
            lines.append(
                f"- {by_key[key].work}: velkor takes {dd:.3g} × dd's time "
                f"(at most 1) in {peak / MIB:.1f} MiB (under 4 MB): "
                f"{verdict(dd <= 1 and peak < 4_000_000)}")
    return lines


def machine(work, load_before, load_after):
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f
                    if line.startswith("model name")), "unknown processor")
    with open("/proc/meminfo") as f:
        memory = next(int(line.split()[1]) for line in f
                      if line.startswith("MemTotal"))
    fs = subprocess.run(["df", "--output=fstype", work], capture_output=True,
                        text=True).stdout.split()[-1]
    return [f"Machine: {cpu}, {os.cpu_count()} cores, "
            f"{memory / 2**20:.0f} GiB, Linux {os.uname().release}, scratch "
            f"files on {fs}; load average (1, 5, 15 min) {load_before} "
            f"before, {load_after} after; "
            f"{datetime.date.today().isoformat()}."]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def interrupted(signum, frame):
    raise KeyboardInterrupt


def run(quick, cleanup):
    """Runs every row and prints the report; `cleanup` takes what must be
    undone on any exit."""
    settings = QUICK if quick else FULL
    velkor = os.path.join(PROJECT, os.environ.get("VELKOR", "build/velkor"))
    velkor = os.path.realpath(velkor)
    if not os.access(velkor, os.X_OK):
        raise BenchError(f"no velkor at {velkor}: build it first")
    for tool in ("hyperfine", "dd", "xxd", PYTHON, "cc", "sh",
                 "/usr/bin/time"):
        if not shutil.which(tool):
            raise BenchError(f"{tool} is missing (scripts/setup.sh all "
                             "installs it)")
    work = tempfile.mkdtemp(prefix="velkor-bench.",
                            dir=os.environ.get("BENCH_DIR"))
    cleanup.callback(shutil.rmtree, work, ignore_errors=True)
    load_before = load_average()
    floors = {}
    for name in ("floor", "floor-each"):
        floors[name] = os.path.join(work, name)
        subprocess.run(["cc", "-O2", "-static", "-o", floors[name],
                        os.path.join(PROJECT, "bench", f"{name}.c")],
                       check=True)

    bench = Bench(settings, velkor, work)
    s = settings
    # 1. Three bytes into a small file.
    bench.small(floors["floor"])
    # 2. One-byte patches at random offsets of a file, all in one run.
    bench.many(floors["floor-each"])
    # 3. A large file source into the middle of a file twice its size, and
    # 4. a huge one (2 GiB in the full run) into a small file, which it
    # extends.
    mid_source, mid_original = bench.path("mid.src"), bench.path("mid.orig")
    random_file(mid_source, s.mid_source)
    random_file(mid_original, s.mid_target)
    middle = (s.mid_target - s.mid_source) // 2 // MIB * MIB
    bench.large("mid", f"a {size_text(s.mid_source)} @ source into the "
                "middle of a file twice its size", mid_source, mid_original,
                middle, s.mid_runs)
    os.remove(mid_source)
    huge_source, huge_original = bench.path("huge.src"), bench.path("huge.orig")
    random_file(huge_source, s.huge_source)
    random_file(huge_original, 2 * MIB)
    bench.large("huge", f"a {size_text(s.huge_source)} @ source into a 2 MiB "
                "file", huge_source, huge_original, MIB, s.huge_runs)
    load_after = load_average()

    print("\n".join(table(bench.rows, quick) + [""] + targets(bench.rows)
                    + [""] + machine(work, load_before, load_after)))


def main():
    parser = argparse.ArgumentParser(
        description="Measures velkor against the tools users otherwise "
        "patch files with and prints a markdown table.")
    parser.add_argument("--quick", action="store_true",
                        help="one run each on small files; the times mean "
                        "nothing")
    args = parser.parse_args()
    # A stop by signal unwinds like Ctrl-C, so the scratch files go too.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    cleanup = contextlib.ExitStack()
    try:
        run(args.quick, cleanup)
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print(f"bench: {shlex.join(e.cmd)} failed", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    finally:
        # A second Ctrl-C must not cut the cleanup short.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        cleanup.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
