#!/usr/bin/python3
# Another program on the same disk: keeps creating a file under one name
# (O_EXCL, so never over anything), checks a moment later that the name still
# holds that file, and removes it itself. A line "pause <n>" on its standard
# input holds it between two files (it answers "paused <n>"), "go" lets it go
# on. Runs until its standard input closes, then prints "created N replaced M": M files
# of its own that someone else replaced or removed while it held the name.
# Usage: name-racer.py <path>
import os
import sys
import threading
import time

path = sys.argv[1]
stop = threading.Event()
running = threading.Event()
running.set()


pause_id = ['']


def read_commands():
    for line in sys.stdin:
        words = line.split()
        if words and words[0] == 'pause':
            pause_id[0] = words[1] if len(words) > 1 else ''
            running.clear()
        elif words and words[0] == 'go':
            running.set()
    stop.set()
    running.set()


threading.Thread(target=read_commands, daemon=True).start()
print('racing', flush=True)
created = replaced = 0
while not stop.is_set():
    if not running.is_set():
        answered = pause_id[0]
        print('paused %s' % answered, flush=True)
        while not running.is_set() and pause_id[0] == answered:
            running.wait(0.05)
        continue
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
