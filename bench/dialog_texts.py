#!/usr/bin/python3
"""How long the box helper takes to show texts of awkward shapes.

Starts a virtual X display (Xvfb) of its own, then for each text starts the
helper as velkor does (the text on a socket), and prints a markdown table:
the time until the helper reports its box on the screen, and the time until
it has laid the text out and goes idle.  Asserts nothing.

    bench/dialog_texts.py [--dialog build/velkor-dialog] [SHAPE...]
"""

import argparse
import os
import select
import socket
import subprocess
import time

# Texts one argument can carry (up to 128 KiB), each of a shape that costs a
# text layout the most.
SHAPES = {
    "tabs (\"a\\t\" x 60,000)": "a\t" * 60000,
    "40,000 short lines": "ab\n" * 40000,
    "a letter under 60,000 combining accents": "a" + "\u0301" * 60000,
    "30,000 words of mixed direction": " ".join(
        "abc" if i % 2 else "\u05d0\u05d1\u05d2" for i in range(30000)),
    "one word of 131,000 letters": "x" * 131000,
    "131,000 characters of words": ("the quick brown fox " * 7000)[:131000],
    # More than velkor ever sends: the helper given a megabyte directly.
    "1 MiB of words": ("the quick brown fox " * 52429)[:1048576],
}
LIMIT = 120  # seconds given to one text


def cpu_ticks(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def measure(dialog, env, text):
    """(seconds until shown or None, seconds until idle)."""
    ours, theirs = socket.socketpair()
    start = time.monotonic()
    helper = subprocess.Popen([dialog, "velkor"], stdin=theirs, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs.close()
    try:
        ours.sendall(text.encode())
        ours.shutdown(socket.SHUT_WR)
        ready, _, _ = select.select([ours], [], [], LIMIT)
        shown = time.monotonic() - start if ready and ours.recv(1) else None
        # Idle once its processor time stands still for half a second.
        last, ticks = time.monotonic(), cpu_ticks(helper.pid)
        while time.monotonic() - last < 0.5 and time.monotonic() - start < LIMIT:
            time.sleep(0.05)
            now = cpu_ticks(helper.pid)
            if now != ticks:
                last, ticks = time.monotonic(), now
        return shown, last - start
    finally:
        helper.kill()
        helper.wait()
        ours.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dialog", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "velkor-dialog"))
    parser.add_argument("shapes", nargs="*")
    options = parser.parse_args()
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=[write_end], stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                raise SystemExit("Xvfb did not start")
            number += chunk
        env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
        env.update(DISPLAY=":" + number.decode().strip(), NO_AT_BRIDGE="1")
        print("| text | bytes | box shown | text laid out, helper idle |")
        print("|---|---:|---:|---:|")
        for name, text in SHAPES.items():
            if options.shapes and not any(s in name for s in options.shapes):
                continue
            shown, idle = measure(options.dialog, env, text)
            print("| %s | %s | %s | %.2f s |" % (
                name, format(len(text.encode()), ","),
                "%.2f s" % shown if shown is not None else "not in %d s" % LIMIT, idle),
                flush=True)
    finally:
        os.close(read_end)
        xvfb.kill()
        xvfb.wait()


if __name__ == "__main__":
    main()
