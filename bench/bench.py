#!/usr/bin/python3
"""Measures velkor against the tools users otherwise patch files with.

Each row of work runs side by side on scratch files in the page cache: every
tool gets its own copy of the row's target, hyperfine times it, one more run
under /usr/bin/time -v gives its peak memory, and its bytes are compared with
the row's expected result, built here with plain Python file operations. A
last row runs on XFS, a copy-on-write file system made in a loop-mounted
image, and also shows the disk space each tool took (as root only; skipped
with a line saying why otherwise). Prints a markdown table of medians and
peak memory with ratios, the targets the maintainers compare against (not
asserted) and a line about the machine.

Usage: bench/bench.py [--quick] [--only ROW...] [--write]
  --quick  one run each on small files: only keeps the program working (CI);
           its times mean nothing.
  --only   runs these rows alone (small, many, checked, mid, huge,
           copy-on-write; huge includes the copy-on-write rows).
  --write  also writes a full run's report into bench/README.md.
Environment: VELKOR (default build/velkor; a relative path is taken from the
project folder), BENCH_DIR (default $TMPDIR or /tmp), where a scratch folder
is made and removed again on every exit, Ctrl-C included.
"""

import argparse
import contextlib
import ctypes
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
import time

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
MIB = 1 << 20
GIB = 1 << 30
# Stands for the path of the target in the words of a tool's command.
TARGET = "@T@"
# Stands for the path of the record a tool's run makes, beside the target.
RECORD = "@T@.record"


class BenchError(Exception):
    """Ends the run with its message: a missing tool, a tool that failed, a
    tool that left other bytes than expected."""


class Skip(Exception):
    """Leaves a row out, for the reason given."""


@dataclasses.dataclass
class Settings:
    rounds: int
    small_runs: list  # hyperfine options for each round of a fast row
    mid_runs: list
    huge_runs: list
    dd_runs: list  # for the dd calls, one a patch
    patches: int
    patch_file: int
    mid_source: int
    mid_target: int
    huge_source: int  # also the source of the copy-on-write row


# On a shared machine the load changes while the tools run one after
# another, so each row runs in rounds, its tools taking turns, and the median
# is taken over the runs of all rounds.
FULL = Settings(rounds=16, small_runs=["--warmup", "5", "--runs", "25"],
                mid_runs=["--warmup", "1", "--runs", "1"],
                huge_runs=["--runs", "1"], dd_runs=["--runs", "1"],
                patches=1000, patch_file=MIB, mid_source=200 * MIB,
                mid_target=400 * MIB, huge_source=2 * GIB)
QUICK = Settings(rounds=1, small_runs=["--runs", "1"],
                 mid_runs=["--runs", "1"], huge_runs=["--runs", "1"],
                 dd_runs=["--runs", "1"], patches=50, patch_file=64 << 10,
                 mid_source=2 * MIB, mid_target=4 * MIB, huge_source=4 * MIB)


@dataclasses.dataclass
class Tool:
    key: str
    name: str  # as the table shows it
    command: list  # with TARGET for the target's path
    runs: list  # hyperfine options for each round
    times: list = dataclasses.field(default_factory=list)  # seconds
    peak_kib: int = 0
    space: list = dataclasses.field(default_factory=list)  # bytes, a round
    # The tool keeps its way back in RECORD, a new file each run must make.
    record: bool = False

    def argv(self, target):
        return [word.replace(TARGET, target) for word in self.command]

    def record_path(self, target):
        return RECORD.replace(TARGET, target)

    def median(self):
        return statistics.median(self.times)


@dataclasses.dataclass
class Row:
    key: str
    work: str  # as the table shows it
    original: str  # the target before any tool ran
    expected: str  # the target as every tool must leave it
    tools: list
    mount: str = None  # the file system whose space the tools' runs take
    # Each run starts from a fresh copy of the target (hyperfine --prepare,
    # not timed): for work that a second run on its own result would not
    # repeat.
    fresh: bool = False

    def tool(self, key):
        return next(tool for tool in self.tools if tool.key == key)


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
    """None when file `a` holds the bytes of file `b`, else where it
    differs."""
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
                return (f"it is {os.path.getsize(a):,} bytes long, expected "
                        f"{os.path.getsize(b):,}")
            if not pa:
                return None
            at += len(pa)


_libc = ctypes.CDLL(None, use_errno=True)


def used_space(mount):
    """The bytes in use on the XFS file system at `mount`, once everything
    written or freed so far has reached it and the blocks XFS reserves past
    the end of growing files, which it gives back on its own some minutes
    later, are given back: else a file that dd has just written 2 GiB into
    takes up to twice that for a while."""
    subprocess.run(["xfs_spaceman", "-c", "prealloc -s", mount], check=True,
                   stdout=subprocess.DEVNULL)
    fd = os.open(mount, os.O_RDONLY)
    try:
        if _libc.syncfs(fd) != 0:
            raise BenchError(f"syncfs {mount}: "
                             f"{os.strerror(ctypes.get_errno())}")
    finally:
        os.close(fd)
    st = os.statvfs(mount)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def mount_xfs(folder, size, cleanup):
    """Makes an XFS file system of `size` bytes in an image file under
    `folder`, mounts it through a loop device and returns the mount point;
    `cleanup` unmounts it and detaches the device. Raises Skip where that
    cannot be done here."""
    if os.geteuid() != 0:
        raise Skip("it needs root (losetup, mount)")
    for tool in ("mkfs.xfs", "xfs_spaceman", "losetup", "mount", "umount"):
        if not shutil.which(tool):
            raise Skip(f"{tool} is missing (xfsprogs, mount)")

    def setup_step(*argv):
        done = subprocess.run(argv, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode != 0:
            said = " ".join(done.stderr.split())[-300:].rstrip(".")
            raise Skip(f"{shlex.join(argv)} failed: {said}")
        return done.stdout.strip()

    image = os.path.join(folder, "xfs.img")
    with open(image, "wb") as f:
        f.truncate(size)
    # Reflink is the default; asking for it makes sure of it.
    setup_step("mkfs.xfs", "-q", "-m", "reflink=1", image)
    device = setup_step("losetup", "--find", "--show", image)
    cleanup.callback(subprocess.run, ["losetup", "--detach", device],
                     stderr=subprocess.DEVNULL)
    mount = os.path.join(folder, "xfs")
    os.mkdir(mount)
    setup_step("mount", "-t", "xfs", device, mount)
    cleanup.callback(unmount, mount)
    return mount


def unmount(mount):
    # Something that has just let go of a file may keep the file system busy
    # for a moment; a lazy unmount detaches it at least, so that removing the
    # scratch folder cannot reach into it.
    for _ in range(10):
        if subprocess.run(["umount", mount],
                          stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.2)
    subprocess.run(["umount", "--lazy", mount])


class Bench:
    def __init__(self, settings, velkor, work):
        self.s = settings
        self.velkor = velkor
        self.work = work
        self.rows = []
        self.skipped = []  # lines saying which rows were left out and why

    def path(self, name):
        return os.path.join(self.work, name)

    def hyperfine(self, row, tool, argv, prepare=()):
        report = self.path("hyperfine.json")
        code, stderr = call(
            ["hyperfine", "-N", "--style", "none", *tool.runs, *prepare,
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

    def copy_original(self, row, target):
        if row.mount:
            # A copy that shares the original's blocks: a 2 GiB target is
            # made at once and takes no space of its own.
            subprocess.run(["cp", "--reflink=always", row.original, target],
                           check=True)
        else:
            shutil.copyfile(row.original, target)

    def measure(self, row, tool, first):
        """Runs one tool on its own copy of the row's target; in the first
        round also takes its peak memory and checks its bytes."""
        folder = row.mount or self.work
        target = os.path.join(folder, f"target.{row.key}.{tool.key}")
        self.copy_original(row, target)
        argv = tool.argv(target)
        record = tool.record_path(target)
        if row.mount:
            before = used_space(row.mount)
        steps = []
        if row.fresh:
            # A run that syncs its target must not pay for the copy's
            # writes: they reach the disk before the run starts.
            steps.append(shlex.join(["cp", row.original, target]))
            if any(t.record for t in row.tools):
                steps.append(shlex.join(["sync", target]))
        if tool.record:
            steps.append(shlex.join(["rm", "-f", record]))
        prepare = []
        if len(steps) == 1:
            prepare = ["--prepare", steps[0]]
        elif steps:
            prepare = ["--prepare",
                       shlex.join(["sh", "-c", " && ".join(steps)])]
        self.hyperfine(row, tool, argv, prepare)
        if row.mount:
            tool.space.append(used_space(row.mount) - before)
        if first:
            # Later rounds repeat the same work: their bytes are checked once.
            difference = first_difference(target, row.expected)
            if difference:
                raise BenchError(
                    f"{tool.name} left other bytes than expected in the row "
                    f"\"{row.work}\": {difference}")
            if row.fresh or tool.record:
                os.remove(target)
                self.copy_original(row, target)
            if tool.record:
                os.remove(record)
            tool.peak_kib = self.peak_memory(argv)
        os.remove(target)
        if os.path.exists(record):
            os.remove(record)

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
        """3 bytes into a small file."""
        original = self.path("small.orig")
        expected = self.path("small.expected")
        random_file(original, 4096)
        shutil.copyfile(original, expected)
        write_into(expected, 2, b"abc")
        abc, xxd = self.path("abc"), self.path("small.xxd")
        with open(abc, "wb") as f:
            f.write(b"abc")
        with open(xxd, "w") as f:
            f.write("00000002: 616263\n")
        runs = self.s.small_runs
        self.run_row(Row("small", "3 bytes at offset 2 of a 4 KiB file",
                         original, expected, [
            Tool("velkor", "velkor",
                 [self.velkor, f"/F{TARGET}", "/O2", "abc"], runs),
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

    def patches(self, original, expected):
        """Makes the file `original` and, in `expected`, the file after the
        rows' one-byte patches; returns them as (offset, value) pairs and as
        velkor's words."""
        s = self.s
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
        words = [word for at, value in patches
                 for word in (f"/O{at}", f"${value:02x}")]
        return patches, words

    def many(self, floor_each):
        """One-byte patches at random offsets of a file, all in one run."""
        s = self.s
        original = self.path("many.orig")
        expected = self.path("many.expected")
        patches, words = self.patches(original, expected)
        byte = self.path("byte")
        os.mkdir(byte)
        for value in range(256):
            with open(os.path.join(byte, f"{value:02x}"), "wb") as f:
                f.write(bytes([value]))
        xxd, listing, dd = (self.path(f"many.{kind}")
                            for kind in ("xxd", "list", "dd"))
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
            Tool("velkor", "velkor",
                 [self.velkor, f"/F{TARGET}", *words], runs),
            Tool("floor",
                 "static C floor, per patch (open, size, pwrite, close)",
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

    def checked(self, floor_check):
        """Check-and-patch pairs at distinct random offsets of a file, all in
        one run: each checks the byte there, then writes another."""
        s = self.s
        original = self.path("checked.orig")
        expected = self.path("checked.expected")
        random_file(original, s.patch_file)
        rng = random.Random(11)
        # Distinct places: velkor checks the file as it was before the run,
        # the floor as it is at each check; on distinct places both agree.
        places = rng.sample(range(s.patch_file), s.patches)
        with open(original, "rb") as f:
            data = bytearray(f.read())
        words = []
        for at in places:
            value = (data[at] + 1 + rng.randrange(255)) % 256
            words += [f"/O{at}", f"/C${data[at]:02x}", f"${value:02x}"]
            data[at] = value
        with open(expected, "wb") as f:
            f.write(data)
        runs = s.small_runs
        self.run_row(Row("checked", f"{s.patches:,} check-and-patch pairs, "
                         "one run", original, expected, [
            Tool("velkor", "velkor",
                 [self.velkor, f"/F{TARGET}", *words], runs),
            Tool("floor", "static C floor, per pair (open, pread, compare, "
                 "close; open, pwrite, close)",
                 [floor_check, TARGET, *words], runs),
            # The size each write needs to refuse an offset past the end,
            # which velkor takes and floor-each does too.
            Tool("floor-size", "the same, with the size before each write "
                 "(open, size, pwrite, close)",
                 [floor_check, "-s", TARGET, *words], runs),
            # velkor's plan opens and sizes each target once more before the
            # written run, so a run with checks does this much at least.
            Tool("floor-plan", "the same, with the plan's open, size and "
                 "close before each write",
                 [floor_check, "-p", TARGET, *words], runs),
            # What a run that holds its target may do at least: one open,
            # every check, every patch, one close.
            Tool("floor-held", "static C floor, one handle for the run "
                 "(open; pread and compare per pair; pwrite per pair; close)",
                 [floor_check, "-1", TARGET, *words], runs),
        ], fresh=True))

    def large(self, key, work, source, original, expected, at, runs,
              python=True, mount=None):
        """A file source into a file: velkor, dd and Python."""
        # dd counts its seek in blocks of 1 MiB here.
        assert at % MIB == 0
        tools = [
            Tool("velkor", "velkor",
                 [self.velkor, f"/F{TARGET}", f"/O{at}", f"@{source}"], runs),
            Tool("dd", "dd conv=notrunc",
                 ["dd", f"if={source}", f"of={TARGET}", "bs=1M",
                  f"seek={at // MIB}", "conv=notrunc", "status=none"], runs),
        ]
        if python:
            tools.append(Tool(
                "python", "python3 -c open(...,'r+b')",
                [PYTHON, "-c", f"f=open('{TARGET}','r+b'); f.seek({at}); "
                 f"f.write(open('{source}','rb').read())"], runs))
        self.run_row(Row(key, work, original, expected, tools, mount))

    def mid_files(self, name):
        """Makes a source and a file twice its size, and the file with the
        source in its middle; returns their paths and the middle."""
        s = self.s
        source, original = self.path(f"{name}.src"), self.path(f"{name}.orig")
        expected = self.path(f"{name}.expected")
        random_file(source, s.mid_source)
        random_file(original, s.mid_target)
        shutil.copyfile(original, expected)
        middle = (s.mid_target - s.mid_source) // 2 // MIB * MIB
        write_into(expected, middle, source=source)
        return source, original, expected, middle

    def mid_source(self):
        """A large file source into the middle of a file twice its size."""
        s = self.s
        source, original, expected, middle = self.mid_files("mid")
        self.large("mid", f"a {size_text(s.mid_source)} @ source into the "
                   "middle of a file twice its size", source, original,
                   expected, middle, s.mid_runs)
        for name in (source, original, expected):
            os.remove(name)

    def undo(self, floor_undo):
        """Runs that keep their way back (/U), beside the same runs without
        it and a floor that keeps the old bytes in a new file, syncs it and
        its folder, writes and syncs the target: the many row's patches, and
        the mid row's file source into the middle of its target."""
        s = self.s

        def tools(words, runs):
            return [
                Tool("velkor-undo", "velkor /U",
                     [self.velkor, f"/U{RECORD}", f"/F{TARGET}", *words],
                     runs, record=True),
                Tool("velkor", "velkor (without /U)",
                     [self.velkor, f"/F{TARGET}", *words], runs),
                Tool("floor", "static C floor (old bytes to a new file, "
                     "fsync it and its folder, write, fsync)",
                     [floor_undo, RECORD, TARGET, *words], runs, record=True),
            ]

        # velkor holds no file from one source to the next, and its plan
        # looks at each target before the record: per patch, this floor
        # opens, sizes, reads and closes, then opens, sizes, writes and
        # closes, as velkor without /U does.
        def each(words):
            return Tool("floor-each", "the same, the target opened for each "
                        "patch (open, size, pread, close; open, size, pwrite, "
                        "close)", [floor_undo, "-e", RECORD, TARGET, *words],
                        s.small_runs, record=True)

        original = self.path("undo-many.orig")
        expected = self.path("undo-many.expected")
        _, words = self.patches(original, expected)
        self.run_row(Row("undo-many", f"{s.patches:,} one-byte patches, one "
                         "run, kept to take back", original, expected,
                         tools(words, s.small_runs) + [each(words)],
                         fresh=True))
        source, original, expected, middle = self.mid_files("undo-mid")
        self.run_row(Row("undo-mid", f"a {size_text(s.mid_source)} @ source "
                         "into the middle of a file twice its size, kept to "
                         "take back", original, expected,
                         tools([f"/O{middle}", f"@{source}"], s.mid_runs),
                         fresh=True))
        for name in (source, original, expected):
            os.remove(name)

    def huge_source(self, cleanup, only_copy_on_write=False):
        """A huge file source (2 GiB in the full run) into a small file,
        which it extends: in the page cache, then on a copy-on-write file
        system."""
        s = self.s
        source, original = self.path("huge.src"), self.path("huge.orig")
        expected = self.path("huge.expected")
        random_file(source, s.huge_source)
        random_file(original, 2 * MIB)
        shutil.copyfile(original, expected)
        write_into(expected, MIB, source=source)
        if not only_copy_on_write:
            self.large("huge", f"a {size_text(s.huge_source)} @ source into "
                       "a 2 MiB file", source, original, expected, MIB,
                       s.huge_runs)
        self.copy_on_write(source, original, expected, cleanup)

    def copy_on_write(self, source, original, expected, cleanup):
        """The huge row's work with source and target on one XFS file
        system, where a copy can share the source's blocks rather than write
        new ones: velkor against the static floor that writes the first MiB
        and shares the rest by one clone, at 1 MiB (and dd there, which
        counts its seek in MiB) and at 4 KiB, and with the source as the
        target itself at 1 MiB, where the one clone is refused (its ranges
        overlap) and the floor clones pieces from the top down."""
        size = os.path.getsize(source)
        # Closed when the rows are done, or else with the rest of `cleanup`,
        # before the scratch folder goes.
        xfs = contextlib.ExitStack()
        cleanup.callback(xfs.close)
        try:
            # The source, dd's copy of it and a target that shares nothing,
            # with room to spare.
            mount = mount_xfs(self.work, 3 * size + 512 * MIB, xfs)
        except Skip as e:
            xfs.close()
            self.skipped.append(f"The copy-on-write rows were left out: {e}.")
            return
        floor = self.path("floor-clone")
        subprocess.run(["cc", "-O2", "-static", "-o", floor,
                        os.path.join(PROJECT, "bench", "floor-clone.c")],
                       check=True)
        on_xfs = os.path.join(mount, "cow.src")
        shutil.copyfile(source, on_xfs)
        xfs_original = os.path.join(mount, "cow.orig")
        shutil.copyfile(original, xfs_original)
        runs = self.s.huge_runs

        def tools(at, itself):
            from_ = TARGET if itself else on_xfs
            return [
                Tool("velkor", "velkor",
                     [self.velkor, f"/F{TARGET}", f"/O{at}", f"@{from_}"],
                     runs),
                Tool("floor", "static C floor (the first MiB, one clone)",
                     [floor, TARGET, str(at), from_], runs),
            ]

        row = tools(MIB, False) + [
            Tool("velkor-undo", "velkor /U (its record on XFS too)",
                 [self.velkor, f"/U{RECORD}", f"/F{TARGET}", f"/O{MIB}",
                  f"@{on_xfs}"], runs, record=True),
            Tool("dd", "dd conv=notrunc",
                 ["dd", f"if={on_xfs}", f"of={TARGET}", "bs=1M",
                  "seek=1", "conv=notrunc", "status=none"], runs)]
        self.run_row(Row("cow", f"a {size_text(size)} @ source into a 2 MiB "
                         "file at 1 MiB, both on XFS (copy-on-write)",
                         xfs_original, expected, row, mount))
        expected_4k = self.path("cow4k.expected")
        shutil.copyfile(original, expected_4k)
        write_into(expected_4k, 4096, source=source)
        self.run_row(Row("cow4k", "the same at 4 KiB", xfs_original,
                         expected_4k, tools(4096, False), mount))
        os.remove(expected_4k)
        expected_self = self.path("cowself.expected")
        shutil.copyfile(source, expected_self)
        write_into(expected_self, MIB, source=source)
        self.run_row(Row("cowself", f"a {size_text(size)} file as its own "
                         "@ source at 1 MiB, on XFS", on_xfs, expected_self,
                         tools(MIB, True), mount))
        os.remove(expected_self)
        self.place_on_xfs(on_xfs, size, mount, runs)
        xfs.close()

    def place_on_xfs(self, source, size, mount, runs):
        """Half the huge source's size of old bytes under /U, on XFS: the
        source over a file of that size at 1 MiB, its old bytes and the
        source's bytes over them cloned into the record, each read once for
        its checksum; beside the same run without /U."""
        original = os.path.join(mount, "place.orig")
        subprocess.run(["cp", "--reflink=always", source, original],
                       check=True)
        os.truncate(original, size // 2)
        expected = os.path.join(mount, "place.expected")
        subprocess.run(["cp", "--reflink=always", original, expected],
                       check=True)
        write_into(expected, MIB, source=source)
        row = [
            Tool("velkor-undo", "velkor /U (its record on XFS too)",
                 [self.velkor, f"/U{RECORD}", f"/F{TARGET}", f"/O{MIB}",
                  f"@{source}"], runs, record=True),
            Tool("velkor", "velkor (without /U)",
                 [self.velkor, f"/F{TARGET}", f"/O{MIB}", f"@{source}"],
                 runs)]
        self.run_row(Row("place", f"a {size_text(size)} @ source at 1 MiB "
                         f"over a {size_text(size // 2)} file, both on XFS, "
                         "kept to take back", original, expected, row, mount,
                         fresh=True))
        os.remove(expected)
        os.remove(original)


def table(rows, quick):
    """The markdown table: one line per tool, the row's work on its first."""
    space = any(row.mount for row in rows)
    lines = ["| work | tool | median | runs | peak RSS "
             + ("| new disk space " if space else "")
             + "| velkor's time ÷ tool's |",
             "|---|---|---:|---:|---:|" + ("---:|" if space else "") + "---:|"]
    for row in rows:
        base = row.tools[0].median()
        for tool in row.tools:
            median = tool.median()
            seconds = (f"{median * 1000:.3g} ms" if median < 1
                       else f"{median:.2f} s")
            ratio = "" if tool is row.tools[0] else f"{base / median:.3g}"
            work = row.work if tool is row.tools[0] else ""
            line = (f"| {work} | {tool.name} | {seconds} | {len(tool.times)} "
                    f"| {tool.peak_kib / 1024:.1f} MiB ")
            if space:
                taken = (f"{statistics.median(tool.space) / MIB:,.1f} MiB"
                         if tool.space else "")
                line += f"| {taken} "
            lines.append(line + f"| {ratio} |")
    if quick:
        lines += ["", "(quick mode: one run each on small files; the times "
                  "mean nothing)"]
    return lines


def targets(rows):
    """The maintainers' targets, each with this run's figure: printed, not
    asserted."""
    by_key = {row.key: row for row in rows}

    def verdict(met):
        return "met" if met else "missed"

    lines = ["Targets (medians of this run; printed, not asserted):"]
    if "many" in by_key:
        many = by_key["many"]
        work = many.work.removesuffix(", one run")
        velkor = many.tool("velkor").median()
        floor = velkor / many.tool("floor").median()
        lines.append(f"- {work}: velkor takes {floor:.3g} × the per-patch "
                     f"floor's time (at most 1.10): {verdict(floor <= 1.10)}")
        dd = many.tool("dd").median() / velkor
        lines.append(f"- {work}: velkor is {dd:.3g} × as fast as the dd calls "
                     f"(at least 200): {verdict(dd >= 200)}")
    if "checked" in by_key:
        checked = by_key["checked"]
        work = checked.work.removesuffix(", one run")
        floor = (checked.tool("velkor").median()
                 / checked.tool("floor-held").median())
        lines.append(f"- {work}: velkor takes {floor:.3g} × the floor that "
                     f"holds one handle for the run (at most 1.5): "
                     f"{verdict(floor <= 1.5)}")
    if "small" in by_key:
        small = by_key["small"]
        floor = small.tool("velkor").median() / small.tool("floor").median()
        lines.append(f"- a small patch: velkor takes {floor:.3g} × its "
                     f"floor's time (at most 1.10): {verdict(floor <= 1.10)}")
    for key in ("mid", "huge"):
        if key in by_key:
            row = by_key[key]
            dd = row.tool("velkor").median() / row.tool("dd").median()
            peak = row.tool("velkor").peak_kib * 1024
            lines.append(
                f"- {row.work}: velkor takes {dd:.3g} × dd's time (at most 1) "
                f"in {peak / MIB:.1f} MiB of memory (under 4 MB): "
                f"{verdict(dd <= 1 and peak < 4_000_000)}")
    for key in ("undo-many", "undo-mid"):
        if key in by_key:
            row = by_key[key]
            undo = row.tool("velkor-undo")
            floor = undo.median() / row.tool("floor").median()
            lines.append(
                f"- {row.work}: velkor /U takes {floor:.3g} × the floor's "
                f"time (at most 1.25) in {undo.peak_kib / 1024:.1f} MiB of "
                f"memory (under 16 MB): "
                f"{verdict(floor <= 1.25 and undo.peak_kib * 1024 < 16e6)}")
            if any(tool.key == "floor-each" for tool in row.tools):
                each = undo.median() / row.tool("floor-each").median()
                lines.append(f"  - and {each:.3g} × the floor that opens the "
                             "target for each patch")
    if "cow" in by_key:
        row = by_key["cow"]
        undo = row.tool("velkor-undo")
        without = undo.median() / row.tool("velkor").median()
        space = max(undo.space)
        met = (without <= 2 and space < 64 * MIB
               and undo.peak_kib * 1024 < 16e6)
        lines.append(
            f"- {row.work}, with /U: velkor takes {without:.3g} × its time "
            f"without /U (at most 2), {space / MIB:.1f} MiB of new space "
            f"(under 64 MiB) and {undo.peak_kib / 1024:.1f} MiB of memory "
            f"(under 16 MB): {verdict(met)}")
    if "place" in by_key:
        row = by_key["place"]
        undo = row.tool("velkor-undo")
        without = undo.median() / row.tool("velkor").median()
        lines.append(
            f"- {row.work}: velkor /U takes {without:.3g} × its time without "
            f"/U (no target: the record's areas are read once for their "
            f"checksums), {max(undo.space) / MIB:.1f} MiB of new space and "
            f"{undo.peak_kib / 1024:.1f} MiB of memory (under 16 MB): "
            f"{verdict(undo.peak_kib * 1024 < 16e6)}")
    for key in ("cow", "cow4k", "cowself"):
        if key in by_key:
            row = by_key[key]
            velkor = row.tool("velkor")
            floor = velkor.median() / row.tool("floor").median()
            space = max(velkor.space)
            lines.append(
                f"- {row.work}: velkor takes {floor:.3g} × the one-clone "
                f"floor's time (at most 1.5) and {space / MIB:.1f} MiB of new "
                f"space (under 64 MiB): "
                f"{verdict(floor <= 1.5 and space < 64 * MIB)}")
    return lines


def machine(work, xfs, load_before, load_after, seconds):
    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f
                    if line.startswith("model name")), "unknown processor")
    with open("/proc/meminfo") as f:
        memory = next(int(line.split()[1]) for line in f
                      if line.startswith("MemTotal"))
    fs = subprocess.run(["df", "--output=fstype", work], capture_output=True,
                        text=True).stdout.split()[-1]
    where = f"scratch files on {fs}"
    if xfs:
        where += " (XFS in a loop-mounted image file there)"
    return [f"Machine: {cpu}, {os.cpu_count()} cores, "
            f"{memory / 2**20:.0f} GiB, Linux {os.uname().release}, {where}; "
            f"load average (1, 5, 15 min) {load_before} before, {load_after} "
            f"after; {datetime.date.today().isoformat()}; the run took "
            f"{int(seconds) // 60} min {int(seconds) % 60} s."]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


ROWS = ("small", "many", "checked", "mid", "undo", "huge", "copy-on-write")


def run_bench(quick, cleanup, only=ROWS):
    """Runs the rows `only` names and prints the report; `cleanup` takes what
    must be undone on any exit."""
    s = QUICK if quick else FULL
    velkor = os.path.join(PROJECT, os.environ.get("VELKOR", "build/velkor"))
    velkor = os.path.realpath(velkor)
    if not os.access(velkor, os.X_OK):
        raise BenchError(f"no velkor at {velkor}: build it first")
    for tool in ("hyperfine", "dd", "xxd", PYTHON, "cc", "sh", "df",
                 "/usr/bin/time"):
        if not shutil.which(tool):
            raise BenchError(f"{tool} is missing (scripts/setup.sh all "
                             "installs it)")
    work = tempfile.mkdtemp(prefix="velkor-bench.",
                            dir=os.environ.get("BENCH_DIR"))
    cleanup.callback(shutil.rmtree, work, ignore_errors=True)
    load_before = load_average()
    started = time.monotonic()
    floors = {}
    for name in ("floor", "floor-each", "floor-check", "floor-undo"):
        floors[name] = os.path.join(work, name)
        subprocess.run(["cc", "-O2", "-static", "-o", floors[name],
                        os.path.join(PROJECT, "bench", f"{name}.c")],
                       check=True)
    bench = Bench(s, velkor, work)

    if "small" in only:
        bench.small(floors["floor"])
    if "many" in only:
        bench.many(floors["floor-each"])
    if "checked" in only:
        bench.checked(floors["floor-check"])
    if "mid" in only:
        bench.mid_source()
    if "undo" in only:
        bench.undo(floors["floor-undo"])
    if "huge" in only:
        bench.huge_source(cleanup)
    elif "copy-on-write" in only:
        bench.huge_source(cleanup, only_copy_on_write=True)
    load_after = load_average()

    report = "\n".join(
        table(bench.rows, quick) + [""] + bench.skipped
        + ([""] if bench.skipped else []) + targets(bench.rows) + [""]
        + machine(work, any(row.mount for row in bench.rows), load_before,
                  load_after, time.monotonic() - started))
    print(report)
    return report


README = os.path.join(PROJECT, "bench", "README.md")
BEGIN, END = "<!-- bench.py: begin -->\n", "<!-- bench.py: end -->\n"


def write_readme(report):
    """Puts `report` between the markers of bench/README.md's last full run,
    the one place its figures live."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        raise BenchError(f"{README} lacks its {BEGIN.strip()} markers")
    head, rest = text.split(BEGIN)
    _, tail = rest.split(END)
    with open(README, "w", encoding="utf-8") as f:
        f.write(head + BEGIN + report + "\n" + END + tail)


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(
        description="Measures velkor against the tools users otherwise "
        "patch files with and prints a markdown table.")
    parser.add_argument("--quick", action="store_true",
                        help="one run each on small files; the times mean "
                        "nothing")
    parser.add_argument("--write", action="store_true",
                        help="also write the report into bench/README.md "
                        "(a full run only)")
    parser.add_argument("--only", nargs="+", choices=ROWS, default=ROWS,
                        metavar="ROW", help="run these rows alone: "
                        + ", ".join(ROWS))
    args = parser.parse_args()
    if args.write and (args.quick or tuple(args.only) != ROWS):
        parser.error("--write takes a full run's figures only")
    # A stop by signal unwinds like Ctrl-C, so the scratch files go too.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    cleanup = contextlib.ExitStack()
    try:
        report = run_bench(args.quick, cleanup, args.only)
        if args.write:
            write_readme(report)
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
