#!/usr/bin/env python3
"""What hostile peers make a process hold, and how fast it answers meanwhile.

    bench/fastcgi_hostile.py SOCKET PIDS begun [--peers N] [--bytes N]
    bench/fastcgi_hostile.py SOCKET PIDS readers [--peers N] [--seconds S]

begun: N peers (10,000) each send BEGIN_REQUEST and then --bytes (65,000)
of a PARAMS record that announces 65,535, and stop. While they sit, a GET
is asked every 50 ms; then they close. Prints the processes' peak resident
set (targets: 96 MiB at most), the resident set 5 s after the peers closed
(16 MiB at most), how many peers the process let go, and the slowest GET
(100 ms at most).
readers: N peers (4) each ask for student 123456's report (the large one
the caller put in the database) with a receive buffer of 4 KiB and never
read; a GET is asked every 50 ms for --seconds. Prints the first GET's
time (the pages being made) and the slowest after it (100 ms at most; with
four peers on a pool of four, 1 s at most for the first).
PIDS: the file of the pool's pids (spawn-fcgi -P). Used by
bench/fastcgi_hostile.sh."""
import argparse
import socket
import struct
import time


def record(kind, rid, content=b""):
    return struct.pack(">BBHHBB", 1, kind, rid, len(content), 0, 0) + content


def pair(name, value):
    return bytes([len(name), len(value)]) + name + value


def request(method, body=b""):
    params = pair(b"REQUEST_METHOD", method) + pair(b"SCRIPT_NAME", b"/cgi-bin/quilmaro/quilmaro.exe")
    if body:
        params += pair(b"CONTENT_TYPE", b"application/x-www-form-urlencoded")
        params += pair(b"CONTENT_LENGTH", str(len(body)).encode())
    return (record(1, 1, struct.pack(">HB5x", 1, 0)) + record(4, 1, params) + record(4, 1) +
            (record(5, 1, body) if body else b"") + record(5, 1))


def ask(path, sent):
    """Seconds until the whole answer came (None: not within 40 s), bytes."""
    start = time.monotonic()
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(40)
    s.connect(path)
    s.sendall(sent)
    got = 0
    try:
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            got += len(b)
    except socket.timeout:
        return None, got
    finally:
        s.close()
    return time.monotonic() - start, got


def ask_get(path):
    seconds, got = ask(path, request(b"GET"))
    if seconds is None or got < 1000:
        raise SystemExit("fastcgi_hostile: a GET was not answered within 40 s")
    return seconds


def kb(pids, field):
    total = 0
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(field + ":"):
                total = max(total, int(line.split()[1]))
    return total


def closed_by_peer(s):
    try:
        while True:
            if not s.recv(65536):
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def begun(args, pids):
    header = bytes([1, 4, 0, 1, 0xFF, 0xFF, 0, 0])
    sent = record(1, 1, struct.pack(">HB5x", 1, 0)) + header + b"p" * args.bytes
    peers, slowest = [], 0.0
    start = time.monotonic()
    for i in range(args.peers):
        s = socket.socket(socket.AF_UNIX)
        s.connect(args.socket)
        s.setblocking(False)
        try:
            s.send(sent)
        except OSError:
            pass
        peers.append(s)
        if i % 200 == 0:
            slowest = max(slowest, ask_get(args.socket))
    print(f"{args.peers} peers connected in {time.monotonic() - start:.1f} s")
    for _ in range(20):
        slowest = max(slowest, ask_get(args.socket))
        time.sleep(0.05)
    let_go = sum(closed_by_peer(s) for s in peers)
    peak = kb(pids, "VmHWM")
    for s in peers:
        s.close()
    time.sleep(5)
    after = kb(pids, "VmRSS")
    print(f"peak resident {peak / 1024:.1f} MiB; 5 s after the peers closed {after / 1024:.1f} MiB")
    print(f"peers let go by the process: {let_go} of {args.peers}; slowest GET {slowest * 1000:.1f} ms")


def readers(args, pids):
    made, got = ask(args.socket, request(b"POST", b"Matricula=123456"))
    print(f"the report ({got} bytes) for a peer that reads: {made:.2f} s")
    peers = []
    for _ in range(args.peers):
        s = socket.socket(socket.AF_UNIX)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(args.socket)
        s.sendall(request(b"POST", b"Matricula=123456"))
        peers.append(s)
    time.sleep(0.05)
    first = ask_get(args.socket)
    slowest, end = 0.0, time.monotonic() + args.seconds
    while time.monotonic() < end:
        slowest = max(slowest, ask_get(args.socket))
        time.sleep(0.05)
    print(f"{args.peers} readers that never read: first GET {first * 1000:.0f} ms, "
          f"slowest after it {slowest * 1000:.1f} ms; peak resident {kb(pids, 'VmHWM') / 1024:.1f} MiB")
    for s in peers:
        s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("pids")
    parser.add_argument("mode", choices=["begun", "readers"])
    parser.add_argument("--peers", type=int)
    parser.add_argument("--bytes", type=int, default=65000)
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    if args.peers is None:
        args.peers = 10000 if args.mode == "begun" else 4
    pids = [int(p) for p in open(args.pids).read().split()]
    (begun if args.mode == "begun" else readers)(args, pids)


if __name__ == "__main__":
    main()
