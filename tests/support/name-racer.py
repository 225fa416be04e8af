#!/usr/bin/python3
# Another program on the same disk: keeps creating a file under one name
# (O_EXCL, so never over anything), checks a moment later that the name still
# holds that file, and removes it itself. Runs until its standard input
# closes, then prints "created N replaced M": M files of its own that someone
# else replaced or removed while it held the name.
# Usage: name-racer.py <path>
import os
import sys
import threading
import time

path = sys.argv[1]
stop = threading.Event()


def wait_for_end():
    sys.stdin.read()
    stop.set()


threading.Thread(target=wait_for_end, daemon=True).start()
print('racing', flush=True)
created = replaced = 0
while not stop.is_set():
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except (FileExistsError, FileNotFoundError):
        time.sleep(0.0001)
        continue
    os.write(fd, b'racer %d %d\n' % (os.getpid(), created))
    own = os.fstat(fd)
    created += 1
    time.sleep(0.0005)
    try:
        now = os.lstat(path)
        still = now.st_ino == own.st_ino and now.st_dev == own.st_dev
    except FileNotFoundError:
        still = False
    os.close(fd)
    if not still:
        replaced += 1
        continue
    try:
        os.unlink(path)
    except FileNotFoundError:
        replaced += 1
print('created %d replaced %d' % (created, replaced), flush=True)
