#!/usr/bin/env python3
"""Hostile peers against a pool of the program on one socket.

    bench/fastcgi_idle.py SOCKET [--idle N] [--slow N] [--asks N]

Opens N idle connections (they send nothing) and N slow ones (a request's
BEGIN_REQUEST, then its parameters a byte a second), then asks for the form
--asks times on fresh connections and prints the slowest answer's time;
the target is 2 s. Used by bench/fastcgi_idle.sh."""
import argparse
import socket
import struct
import sys
import threading
import time


def record(kind, rid, content=b""):
    return struct.pack(">BBHHBB", 1, kind, rid, len(content), 0, 0) + content


def pair(name, value):
    def length(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    return length(len(name)) + length(len(value)) + name + value


def request(params):
    body = b"".join(pair(k.encode(), v.encode()) for k, v in params.items())
    return (record(1, 1, struct.pack(">HB5x", 1, 0)) + record(4, 1, body) + record(4, 1) +
            record(5, 1))


FORM = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/cgi-bin/quilmaro/quilmaro.exe"}


def ask(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(30)
    start = time.monotonic()
    s.connect(path)
    s.sendall(request(FORM))
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return time.monotonic() - start, b"\x01\x03\x00\x01" in got


def main():
    p = argparse.ArgumentParser()
    p.add_argument("socket")
    p.add_argument("--idle", type=int, default=1000)
    p.add_argument("--slow", type=int, default=100)
    p.add_argument("--asks", type=int, default=20)
    a = p.parse_args()
    held = []
    for _ in range(a.idle):
        s = socket.socket(socket.AF_UNIX)
        s.connect(a.socket)
        held.append(s)
    slow = []
    trickle = request(FORM)
    for _ in range(a.slow):
        s = socket.socket(socket.AF_UNIX)
        s.connect(a.socket)
        s.sendall(trickle[:16])
        slow.append(s)
    stop = threading.Event()

    def drip():
        at = 16
        while not stop.is_set() and at < len(trickle):
            for s in slow:
                try:
                    s.send(trickle[at:at + 1])
                except OSError:
                    pass
            at += 1
            stop.wait(1)
    dripper = threading.Thread(target=drip)
    dripper.start()
    time.sleep(1)
    times, ok = [], 0
    for _ in range(a.asks):
        seconds, answered = ask(a.socket)
        times.append(seconds)
        ok += answered
        time.sleep(0.05)
    stop.set()
    dripper.join()
    for s in held + slow:
        s.close()
    worst = max(times)
    print(f"{a.idle} idle and {a.slow} slow connections: {ok} of {a.asks} forms answered, "
          f"slowest {worst:.3f} s, median {sorted(times)[len(times) // 2]:.3f} s "
          f"(target at most 2 s): {'ok' if worst <= 2 and ok == a.asks else 'MISSED'}")
    return 0 if worst <= 2 and ok == a.asks else 1


if __name__ == "__main__":
    sys.exit(main())
