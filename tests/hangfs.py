#!/usr/bin/env python3
"""A read-only pass-through FUSE file system that hangs on demand, for the tests.

  /usr/bin/python3 hangfs.py BACKING MOUNTPOINT [--hang-flag PATH] [--hang-below DIR] [--size-mb N]

It serves the tree below BACKING at MOUNTPOINT and stays in the foreground.
While the file named by --hang-flag exists, every call that reaches it
(lookups and getattr, readdir, statfs, open, read, readlink...) waits until
the file is removed, as calls into a server that stopped answering do; they
then go on as if nothing had happened. The flag lives outside the mount, so
that a test can set and clear it without touching the mount. With
--hang-below (a directory in the mount, "/a/b"), only calls on what is below
that directory wait: a walk gets into it and is held there.

The kernel caches neither names nor attributes, so a hang applies at once to
paths that were looked up before it.

--size-mb makes statfs report a file system of that size, half of it free,
instead of the figures of the file system that holds BACKING.

The mount is of type fuse.hangfs. The server exits when it is unmounted, and
is killed when the process that started it goes away, so that a test that dies
leaves no server behind (the mount then fails every call, it no longer hangs).
"""

import argparse
import ctypes
import errno
import os
import signal
import sys
import time

try:
    from fusepy import FUSE, FuseOSError, Operations  # Debian's python3-fusepy
except ImportError:
    from fuse import FUSE, FuseOSError, Operations

POLL_SECONDS = 0.05
PR_SET_PDEATHSIG = 1
STAT_FIELDS = ("st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid", "st_size",
               "st_atime", "st_mtime", "st_ctime")
# Calls made by the library itself, not by a caller in the kernel.
NEVER_HELD = ("init", "destroy")


class HangFS(Operations):

    def __init__(self, backing, hang_flag, size_mb, hang_below=None):
        self.backing = os.path.realpath(backing)
        self.hang_flag = hang_flag
        self.size_mb = size_mb
        self.hang_below = hang_below.rstrip("/") + "/" if hang_below else None

    def held(self, op, args):
        if op in NEVER_HELD:
            return False
        if self.hang_below is None:
            return True
        return bool(args) and isinstance(args[0], str) and args[0].startswith(self.hang_below)

    def __call__(self, op, *args):
        if self.held(op, args):
            while self.hang_flag and os.path.lexists(self.hang_flag):
                time.sleep(POLL_SECONDS)
        return super().__call__(op, *args)

    def real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self.real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        return {name: getattr(st, name) for name in STAT_FIELDS}

    def readdir(self, path, fh):
        try:
            return [".", ".."] + sorted(os.listdir(self.real(path)))
        except OSError as e:
            raise FuseOSError(e.errno)

    def readlink(self, path):
        try:
            return os.readlink(self.real(path))
        except OSError as e:
            raise FuseOSError(e.errno)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR | os.O_APPEND | os.O_TRUNC | os.O_CREAT):
            raise FuseOSError(errno.EROFS)
        try:
            return os.open(self.real(path), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError as e:
            raise FuseOSError(e.errno)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def statfs(self, path):
        if self.size_mb:
            bsize = 4096
            blocks = self.size_mb * (1 << 20) // bsize
            return {"f_bsize": bsize, "f_frsize": bsize, "f_blocks": blocks, "f_bfree": blocks // 2,
                    "f_bavail": blocks // 2, "f_files": 65536, "f_ffree": 32768, "f_favail": 32768,
                    "f_namemax": 255}
        st = os.statvfs(self.backing)
        return {name: getattr(st, name) for name in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                                     "f_files", "f_ffree", "f_favail", "f_namemax")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--hang-flag", help="while this file exists, every call waits")
    parser.add_argument("--hang-below", help="only calls on paths below this directory of the mount wait")
    parser.add_argument("--size-mb", type=int, default=0, help="the size statfs reports")
    args = parser.parse_args()

    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        return 1  # the parent went away before the line above

    # nonempty: the tests mount it over disks, whose lost+found is in the way.
    fs = HangFS(args.backing, args.hang_flag, args.size_mb, args.hang_below)
    FUSE(fs, args.mountpoint, foreground=True, ro=True, nonempty=True, fsname="hangfs", subtype="hangfs",
         entry_timeout=0, attr_timeout=0, negative_timeout=0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
