"""Ctrl-C (SIGINT) during read() raises KeyboardInterrupt: on a FIFO whose
writer stays open and sends nothing more, and on /dev/zero, which never
ends. A child interpreter reads; it is sent SIGINT once it is seen to be
reading, and must then end by KeyboardInterrupt (the timeouts are only
there so that a read that cannot be interrupted fails the test instead of
hanging it)."""

import fcntl
import os
import resource
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time

import pytest

from conftest import record

CHILD = textwrap.dedent("""
    import signal, sys
    import vyrbinlog
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("reading", flush=True)
    try:
        log = vyrbinlog.read(sys.argv[1])
        print("returned", len(log), flush=True)
    except KeyboardInterrupt as e:
        # Raised by read() itself, not after another error on the way out.
        print("interrupted", type(e.__context__).__name__, flush=True)
""")

# Far longer than either wait should take.
PATIENCE = 60


def limit_file_size():
    # A reader that copied /dev/zero into a file of memory would grow it
    # without end: it fails at 256 MB instead (EFBIG).
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 20, 256 << 20))


def start_child(path):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE, text=True,
                             preexec_fn=limit_file_size)
    assert child.stdout.readline() == "reading\n"
    return child


def wait_until(cond, what):
    deadline = time.monotonic() + PATIENCE
    while not cond():
        assert time.monotonic() < deadline, f"never {what}"
        time.sleep(0.01)


def interrupt(child):
    """Sends SIGINT and returns what the child printed after it."""
    child.send_signal(signal.SIGINT)
    try:
        out, _ = child.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("read() was not interrupted by SIGINT")
    return out, child.returncode


def bytes_read(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def test_ctrl_c_interrupts_a_read_of_a_fifo_that_stays_open(tmp_path):
    fifo = tmp_path / "log.fifo"
    os.mkfifo(fifo)
    # Read and write: the FIFO has a writer from here on, which never
    # closes while the child reads.
    w = os.open(fifo, os.O_RDWR)
    try:
        os.write(w, b"".join(record(1, b"", bytes(k), k, 1000 + k) for k in range(40)))
        child = start_child(fifo)

        def in_pipe():
            return struct.unpack("i", fcntl.ioctl(w, termios.FIONREAD, b"\0\0\0\0"))[0]

        # Once the child took the records, it is in read(), waiting.
        wait_until(lambda: in_pipe() == 0, "read the records")
        out, status = interrupt(child)
    finally:
        os.close(w)
    assert (out, status) == ("interrupted NoneType\n", 0)


def test_ctrl_c_interrupts_a_read_of_dev_zero():
    child = start_child("/dev/zero")
    start = bytes_read(child.pid)
    # 64 MB of zeros taken: the child is well into read().
    wait_until(lambda: bytes_read(child.pid) > start + (64 << 20), "read /dev/zero")
    out, status = interrupt(child)
    assert (out, status) == ("interrupted NoneType\n", 0)
