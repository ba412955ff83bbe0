#!/usr/bin/env python3
"""Blocking waits for tools/demo.sh, woken by the kernel rather than by polling.

  demo_wait.py size FILE BYTES [--pid PID] [--timeout SECONDS]
      Returns once FILE holds at least BYTES, woken by inotify on its folder.
      Fails if process PID ends first.
  demo_wait.py exists PATH [--pid PID] [--timeout SECONDS]
      Returns once PATH exists (a file, a socket), woken by inotify on its
      folder. Fails if process PID ends first.
  demo_wait.py exit PID [--timeout SECONDS]
      Returns once process PID has ended (any process, not only a child).

Exit status: 0 when the wait ended as asked, 1 when it failed or the timeout
(default 60 s) ran out, 2 for a usage error.
"""

import argparse
import ctypes
import os
import select
import sys
import time

IN_MODIFY = 0x00000002
IN_CLOSE_WRITE = 0x00000008
IN_CREATE = 0x00000100

_libc = ctypes.CDLL(None, use_errno=True)


def _fail(message):
    print("demo_wait: " + message, file=sys.stderr)
    return 1


def _size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def _open_pidfd(pid):
    """A pidfd for pid, or None if the process is gone already."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def wait_size(path, wanted, pid, timeout, exists=False):
    watch = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if watch < 0:
        return _fail("inotify_init1: " + os.strerror(ctypes.get_errno()))
    folder = os.path.dirname(os.path.abspath(path))
    if _libc.inotify_add_watch(watch, os.fsencode(folder),
                               IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0:
        return _fail("inotify_add_watch: " + os.strerror(ctypes.get_errno()))
    poller = select.poll()
    poller.register(watch, select.POLLIN)
    pidfd = None
    ended = False
    if pid is not None:
        pidfd = _open_pidfd(pid)
        if pidfd is None:
            ended = True
        else:
            poller.register(pidfd, select.POLLIN)
    deadline = time.monotonic() + timeout
    while True:
        # The watch is in place before each look, so no write goes unnoticed.
        size = _size(path)
        if (os.path.exists(path) if exists else size >= wanted):
            return 0
        progress = "" if exists else " ({} of {} bytes)".format(size, wanted)
        if ended:
            return _fail("process {} ended before {} {}".format(
                pid, path, "appeared" if exists else "grew") + progress)
        left = deadline - time.monotonic()
        if left <= 0:
            return _fail("{} did not {} within {} s".format(
                path, "appear" if exists else "grow", timeout) + progress)
        for fd, _ in poller.poll(left * 1000):
            if fd == watch:
                try:
                    while os.read(watch, 65536):
                        pass
                except BlockingIOError:
                    pass
            elif fd == pidfd:
                ended = True  # one last look at the size first


def wait_exit(pid, timeout):
    pidfd = _open_pidfd(pid)
    if pidfd is None:
        return 0
    ready, _, _ = select.select([pidfd], [], [], timeout)
    if not ready:
        return _fail("process {} did not end within {} s".format(pid, timeout))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    size = commands.add_parser("size")
    size.add_argument("file")
    size.add_argument("bytes", type=int)
    size.add_argument("--pid", type=int)
    size.add_argument("--timeout", type=float, default=60.0)
    present = commands.add_parser("exists")
    present.add_argument("path")
    present.add_argument("--pid", type=int)
    present.add_argument("--timeout", type=float, default=60.0)
    ended = commands.add_parser("exit")
    ended.add_argument("pid", type=int)
    ended.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    if args.command == "size":
        return wait_size(args.file, args.bytes, args.pid, args.timeout)
    if args.command == "exists":
        return wait_size(args.path, 0, args.pid, args.timeout, exists=True)
    return wait_exit(args.pid, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
