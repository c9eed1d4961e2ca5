#!/usr/bin/env python3
"""Opens many idle connections to the service and reports what they cost it
in resident memory (run by bench/idle, which starts the service).

Two kinds of idle connection:
- keep-alive: each makes one request, reads the answer and then stays open
  without a word (a client between requests);
- half-head: each sends the first bytes of a short request head and then
  nothing more (a slow client in the middle of its head); the service must
  keep those bytes until the rest comes.
While all are open, fresh clients must still be answered promptly.
"""

import argparse
import errno
import os
import selectors
import socket
import statistics
import sys
import time

from client_common import raise_file_limit, rss_kib, split_answer

REQUEST = b"GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# The head stops inside its second line: no line end the service could act on.
HALF_HEAD = b"GET /price?item=socks HTTP/1.1\r\nHo"
DEFAULT_COUNT = {"keep-alive": 10000, "half-head": 5000}
# At most this many bytes of the service's resident memory per connection.
TARGET_BYTES = {"keep-alive": 300, "half-head": 2048}
EXPECTED_BODY = b"$5.00\n"


def answer_body(data):
    """The body of the whole answer at the start of `data`, else None."""
    return split_answer(data)[1]


def open_idle(host, port, count, in_flight, deadline, half_head):
    """Opens `count` connections, at most `in_flight` still connecting or
    awaiting their answer at once; returns the sockets, all idle. With
    `half_head` each sends only the start of a head and awaits nothing."""
    sel = selectors.DefaultSelector()
    idle = []
    started = 0
    pending = 0
    while len(idle) < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {len(idle)} of {count} connections open before the time bound")
        while pending < in_flight and started < count:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex((host, port))
            if err not in (0, errno.EINPROGRESS):
                raise OSError(err, "connect: " + errno.errorcode.get(err, str(err)))
            sel.register(s, selectors.EVENT_WRITE, bytearray())
            started += 1
            pending += 1
        for key, mask in sel.select(timeout=1.0):
            s, data = key.fileobj, key.data
            if mask & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, "connect: " + errno.errorcode.get(err, str(err)))
                if half_head:
                    # a few bytes always fit an empty send buffer
                    if s.send(HALF_HEAD) != len(HALF_HEAD):
                        raise RuntimeError("partial head not sent whole")
                    sel.unregister(s)
                    idle.append(s)
                    pending -= 1
                    continue
                s.send(REQUEST)  # a small request always fits an empty send buffer
                sel.modify(s, selectors.EVENT_READ, data)
                continue
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("service closed a connection before answering")
            data += chunk
            body = answer_body(data)
            if body is None:
                continue
            if body != EXPECTED_BODY:
                raise RuntimeError(f"unexpected answer body {body!r}")
            sel.unregister(s)
            idle.append(s)
            pending -= 1
    sel.close()
    return idle


def probe(host, port, timeout_s):
    """Seconds from connect to a whole answer, for one fresh client."""
    t0 = time.perf_counter()
    with socket.create_connection((host, port), timeout=timeout_s) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(REQUEST)
        data = b""
        while (body := answer_body(data)) is None:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("probe: connection closed before the answer")
            data += chunk
    elapsed = time.perf_counter() - t0
    if body != EXPECTED_BODY:
        raise RuntimeError(f"probe: unexpected body {body!r}")
    return elapsed


def still_open(sockets):
    """How many of the sockets the service has not closed (no EOF, no reset)."""
    n = 0
    for s in sockets:
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                continue
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_accepted(pid, files, bound_s=20.0):
    """Waits until the service holds at least `files` descriptors (it has
    accepted every connection), at most `bound_s`; returns whether it did."""
    deadline = time.monotonic() + bound_s
    while open_files(pid) < files:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def settled_rss(pid, settle_s=1.0):
    time.sleep(settle_s)
    return rss_kib(pid)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--pid", type=int, required=True, help="the service's process id")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8000)
    ap.add_argument("--mode", choices=sorted(DEFAULT_COUNT), default="keep-alive")
    ap.add_argument("--count", type=int, help="connections (default 10000 keep-alive, 5000 half-head)")
    ap.add_argument("--in-flight", type=int, default=200, help="connections being opened at once")
    ap.add_argument("--probes", type=int, default=20)
    ap.add_argument("--limit-ms", type=float, default=100.0, help="slowest acceptable probe")
    ap.add_argument("--time-bound", type=float, default=120.0, help="seconds for opening all connections")
    args = ap.parse_args()
    if args.count is None:
        args.count = DEFAULT_COUNT[args.mode]
    half_head = args.mode == "half-head"

    raise_file_limit(args.count + 64, "idle")
    # Warm the service up with a few answers so that its start-up allocations
    # are in the "before" figure, not charged to the idle connections.
    for _ in range(5):
        probe(args.host, args.port, 5.0)
    before = settled_rss(args.pid)
    files_before = open_files(args.pid)

    t0 = time.monotonic()
    idle = open_idle(args.host, args.port, args.count, args.in_flight, t0 + args.time_bound, half_head)
    open_s = time.monotonic() - t0
    if not wait_accepted(args.pid, files_before + args.count):
        print(f"warning: the service holds only {open_files(args.pid) - files_before} of the "
              f"{args.count} connections after 20 s", file=sys.stderr)
    # Half-sent heads are read when they arrive; give the last ones time.
    after = settled_rss(args.pid, 2.0 if half_head else 1.0)

    probes = [probe(args.host, args.port, 5.0) for _ in range(args.probes)]
    open_now = still_open(idle)
    for s in idle:
        s.close()
    closed = settled_rss(args.pid)

    per_conn = (after - before) * 1024 / args.count
    slowest_ms = max(probes) * 1e3
    what = "with half a head" if half_head else "idle keep-alive"
    print(f"mode:                    {args.mode}"
          + (f" (each sent {HALF_HEAD!r} and stopped)" if half_head else " (one request each, then silence)"))
    print(f"connections:             {args.count} (opened in {open_s:.2f} s, {args.in_flight} at a time)")
    print(f"service VmRSS before:    {before} KiB")
    print(f"service VmRSS with them: {after} KiB")
    print(f"per connection:          {per_conn:.0f} bytes ({per_conn / 1024:.2f} KiB)")
    print(f"service VmRSS after close: {closed} KiB")
    print(f"fresh client while open: median {statistics.median(probes) * 1e3:.2f} ms, "
          f"slowest {slowest_ms:.2f} ms of {len(probes)} (limit {args.limit_ms:.0f} ms)")
    print(f"still open before close: {open_now} of {args.count}")
    ok = True
    if slowest_ms >= args.limit_ms:
        print("FAIL: a fresh client waited too long", file=sys.stderr)
        ok = False
    if open_now != args.count:
        print("FAIL: the service closed idle connections", file=sys.stderr)
        ok = False
    target = TARGET_BYTES[args.mode]
    print(f"target <= {target} bytes per connection {what}: {'met' if per_conn <= target else 'NOT met'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
