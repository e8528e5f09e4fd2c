#!/usr/bin/env python3
"""Replays power losses during the program's own writes and flushes on real ext4 images.

    tests/power_loss_test.py KALMORIX_BINARY

For each file-system mode (ext4 data=ordered and data=writeback with 4 KiB blocks, data=ordered
with 1 KiB blocks) and each starting buffer (an end mark, a torn record, plain lines), the run
is stopped by strace right after each of its truncates, writes and flushes of the buffer; then
the file's dirty pages are written back (or not), and the file system's image is copied as it
stands on its loop device: what a power loss at that moment leaves, the journal not yet
committed. The copy is mounted (the journal replayed) and the program run on it again: the
buffer must then hold its old bytes and whole records only (perhaps the unconfirmed one, and
the new one). Prints the count of replayed states per mode, and of those that held zeros. Exit status 77 (skipped) without root, mkfs.ext4, strace or a loop device.
"""
import ctypes
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MODES = [("ordered", 4096), ("writeback", 4096), ("ordered", 1024)]
CALLS = ["ftruncate", "pwritev2", "fdatasync"]
SUBJECT = rb"BET: Angelegt von Kalmorix 1\.1 by Tessu"


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(77)


def record_pattern(board):
    return (rb"EMP: " + re.escape(board) + rb"\r\n" + SUBJECT + rb"\r\nABS: [^\r\n]+\r\n"
            rb"EDA: [0-9]{8}120000W\+1\r\nMID: [^\r\n]+ [0-9A-F]{1,8}\r\nROT:\r\nLEN: 25\r\n"
            rb"\r\nPlease delete me\.\.\. \|-\]\r\n")


def lines_of(size, last):
    lines = b""
    while len(lines) < size:
        lines += b"Zeile einer alten Nachricht\r\n"
    lines = lines[:size - len(last)]
    return lines[:-2] + b"\r\n" + last


def run_dialogue(command, directory, answer, stop_log=None, limit=30.0):
    """Runs `command` on a pseudo-terminal, ends the warning's pause with a key and types
    `answer`. Returns (pid, fd) at once when `stop_log` is given (the caller waits for the stop),
    else waits for the end and returns its output."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.execvp(command[0], command)
    output = b""
    keyed = answered = False
    last_key = 0.0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        if not answered and b"Brettes:" in output:
            os.write(fd, answer + b"\r")
            answered = True
            if stop_log is not None:
                return pid, fd
        elif not answered and b"\a" in output and b"Nun geben" not in output:
            # The pause waits for a key that comes after it began.
            if not keyed or time.monotonic() - last_key > 1.0:
                time.sleep(0.1)
                os.write(fd, b"x")
                keyed, last_key = True, time.monotonic()
    os.waitpid(pid, 0)
    os.close(fd)
    return output


def wait_stopped(log, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(log) and b"--- SIGSTOP" in open(log, "rb").read():
            return True
        time.sleep(0.02)
    return False


def traced_pid(strace_pid):
    children = open(f"/proc/{strace_pid}/task/{strace_pid}/children").read().split()
    return int(children[0])


def write_back(handle):
    """Writes the file's dirty pages to its disk without a journal commit (sync_file_range
    with WAIT_BEFORE, WRITE and WAIT_AFTER)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
    if libc.sync_file_range(handle, 0, 0, 1 | 2 | 4) != 0:
        raise OSError(ctypes.get_errno(), "sync_file_range")


def run(arguments):
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if len(sys.argv) != 2:
        print("usage: power_loss_test.py KALMORIX_BINARY", file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        skip("mounting images needs root")
    for tool in ("mkfs.ext4", "strace", "losetup", "mount"):
        if shutil.which(tool) is None:
            skip(tool + " is missing")
    if not os.path.exists("/dev/loop-control"):
        skip("no loop devices")
    # The leak checker of a sanitizer build refuses to run under a tracer.
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    work = tempfile.mkdtemp(prefix="kalmorix-power-")
    mounted = []
    try:
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        run_dialogue([binary, "puffer"], scratch, b"Halb")
        torn = open(os.path.join(scratch, "PUFFER"), "rb").read()[:150]
        # The last field: the cut starts inside a line, where zeros that a power loss leaves
        # during its last step cannot be told from foreign ones, and stay.
        starts = [
            ("end mark at a line start", b"EMP: OLD\r\n\x1a", b"EMP: OLD\r\n", False),
            ("end mark and tail across a block", lines_of(4090, b"\r\n") + b"\x1a" + b"t" * 90,
             lines_of(4090, b"\r\n"), False),
            ("end mark after a line without its end",
             lines_of(3066, b"Text") + b"\x1a" + b"t" * 90, lines_of(3066, b"Text"), True),
            ("torn record across a block", lines_of(4000, b"\r\n") + torn, lines_of(4000, b"\r\n"),
             False),
            ("torn record across a block in its first line", lines_of(4076, b"\r\n") + torn,
             lines_of(4076, b"\r\n"), False),
            ("plain lines", lines_of(1000, b"\r\n"), lines_of(1000, b"\r\n"), False),
        ]
        new = record_pattern(b"Neu")
        after = record_pattern(b"Danach")
        failures = 0
        for mode, block in MODES:
            name = f"{mode}-{block}"
            image = os.path.join(work, name + ".img")
            disk = os.path.join(work, name)
            os.mkdir(disk)
            with open(image, "wb") as f:
                f.truncate(32 << 20)
            run(["mkfs.ext4", "-q", "-F", "-b", str(block), "-E", "nodiscard", image])
            run(["mount", "-o", f"loop,data={mode},commit=300", image, disk])
            mounted.append(disk)
            states = zeros = left = 0
            for start_name, old, kept, inside_line in starts:
                buffer = os.path.join(disk, "PUFFER")

                def reset():
                    if os.path.exists(buffer):
                        os.unlink(buffer)
                    with open(buffer, "wb") as f:
                        f.write(old)
                        os.fsync(f.fileno())
                    os.sync()

                # Which calls a whole run makes on the buffer.
                reset()
                log = os.path.join(work, "count.log")
                run_dialogue(["strace", "-f", "-qq", "-o", log, "-P", buffer, "-e",
                              "trace=" + ",".join(CALLS), binary, "puffer"], disk, b"Neu")
                counts = {call: len(re.findall(rb"^\d+ +" + call.encode() + rb"\(",
                                               open(log, "rb").read(), re.M)) for call in CALLS}
                for call in CALLS:
                    for nth in range(1, counts[call] + 1):
                        for written_back in (False, True):
                            reset()
                            log = os.path.join(work, "stop.log")
                            if os.path.exists(log):
                                os.unlink(log)
                            tracer, fd = run_dialogue(
                                ["strace", "-f", "-qq", "-o", log, "-P", buffer, "-e",
                                 "trace=" + ",".join(CALLS), "-e",
                                 f"inject={call}:signal=SIGSTOP:when={nth}", binary, "puffer"],
                                disk, b"Neu", stop_log=log)
                            where = f"{name}, {start_name}, after {call} #{nth}" + (
                                ", pages written back" if written_back else "")
                            if not wait_stopped(log):
                                print("FAIL: the run did not stop: " + where)
                                failures += 1
                                os.kill(tracer, signal.SIGKILL)
                                os.waitpid(tracer, 0)
                                os.close(fd)
                                continue
                            if written_back:
                                handle = os.open(buffer, os.O_RDONLY)
                                write_back(handle)
                                os.close(handle)
                            copy = os.path.join(work, "copy.img")
                            run(["cp", "--sparse=always", image, copy])
                            os.kill(traced_pid(tracer), signal.SIGKILL)
                            os.kill(tracer, signal.SIGKILL)
                            os.waitpid(tracer, 0)
                            os.close(fd)
                            replay = os.path.join(work, "replay")
                            os.makedirs(replay, exist_ok=True)
                            run(["mount", "-o", f"loop,data={mode}", copy, replay])
                            try:
                                found = open(os.path.join(replay, "PUFFER"), "rb").read()
                                states += 1
                                if b"\0" in found[len(kept):]:
                                    zeros += 1
                                run_dialogue([binary, "puffer"], replay, b"Danach")
                                bytes_ = open(os.path.join(replay, "PUFFER"), "rb").read()
                            finally:
                                run(["umount", replay])
                                os.unlink(copy)
                            zeros_left = b"\\x00{0,512}" if inside_line else b""
                            if not re.fullmatch(re.escape(kept) + zeros_left + b"(" + new + b")?" +
                                                after, bytes_):
                                failures += 1
                                print(f"FAIL: {where}: found {found[len(kept):][:120]!r}, "
                                      f"left {bytes_[len(kept):][:120]!r}")
                            elif b"\0" in bytes_[len(kept):]:
                                left += 1
            print(f"{name}: {states} power-loss states replayed, {zeros} of them with zeros, "
                  f"{left} with zeros kept where a cut inside a line began")
        return 1 if failures else 0
    finally:
        for disk in reversed(mounted):
            subprocess.run(["umount", disk], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
