#!/usr/bin/env python3
"""The list page of a large store (run by bench/biglist, which starts the
service): fills the store, times /list, and measures /create latency alone
and while other clients fetch /list in a loop.

The create clients run as separate processes and the list load comes from
wrk, so that fetching pages in Python does not take the CPU (or the
interpreter lock) from the clients being timed.
"""

import argparse
import tempfile
import shutil
import multiprocessing as mp
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

from client_common import rss_kib

HOST = "127.0.0.1"
SOCKET_TIMEOUT_S = 20.0


def item_name(i):
    return f"item{i:06d}"


def price_text(i):
    return f"{i % 1000}.{i % 100:02d}"


def connect(port):
    s = socket.create_connection((HOST, port), timeout=SOCKET_TIMEOUT_S)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class answerReader:
    """Reads answers off one keep-alive connection: Content-Length bodies and
    chunked ones; the chunked framing is walked as bytes arrive, so the end of
    a large page is seen without copying it."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _fill(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise RuntimeError("service closed the connection")
        self.buf += chunk

    def _head(self):
        while (end := self.buf.find(b"\r\n\r\n")) < 0:
            self._fill()
        head = bytes(self.buf[:end]).decode("latin-1")
        del self.buf[: end + 4]
        lines = head.split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return status, fields

    def read(self, keep_body=True, on_first_byte=None):
        """One answer: (status, fields, body or None, body length)."""
        if not self.buf:
            self._fill()
        if on_first_byte:
            on_first_byte()
        status, fields = self._head()
        if "content-length" in fields:
            n = int(fields["content-length"])
            while len(self.buf) < n:
                self._fill()
            body = bytes(self.buf[:n])
            del self.buf[:n]
            return status, fields, body, n
        if fields.get("transfer-encoding", "").lower() != "chunked":
            raise RuntimeError(f"answer has neither length nor chunks: {fields}")
        pieces = []
        total = 0
        pos = 0  # start of the next chunk-size line in self.buf
        while True:
            line_end = self.buf.find(b"\r\n", pos)
            if line_end < 0:
                self._fill()
                continue
            size = int(bytes(self.buf[pos:line_end]).split(b";")[0], 16)
            if size == 0:
                # No trailer fields are sent: the final CRLF follows at once.
                while len(self.buf) < line_end + 4:
                    self._fill()
                if self.buf[line_end + 2 : line_end + 4] != b"\r\n":
                    raise RuntimeError("chunked body: trailer fields or bad end")
                del self.buf[: line_end + 4]
                break
            data_end = line_end + 2 + size
            while len(self.buf) < data_end + 2:
                self._fill()
            if self.buf[data_end : data_end + 2] != b"\r\n":
                raise RuntimeError("chunked body: chunk not followed by CRLF")
            if keep_body:
                pieces.append(bytes(self.buf[line_end + 2 : data_end]))
            total += size
            pos = data_end + 2
            if pos > 1 << 20:  # drop what has been walked, now and then
                del self.buf[:pos]
                pos = 0
        return status, fields, (b"".join(pieces) if keep_body else None), total


def fill(port, count, connections, batch):
    """Creates items 0..count-1, pipelining `batch` requests at a time on each
    of `connections` keep-alive connections."""
    errors = []

    def worker(k):
        try:
            s = connect(port)
            reader = answerReader(s)
            ids = list(range(k, count, connections))
            for start in range(0, len(ids), batch):
                group = ids[start : start + batch]
                s.sendall(b"".join(
                    f"GET /create?item={item_name(i)}&price={price_text(i)} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
                    for i in group))
                for i in group:
                    status, _, body, _ = reader.read()
                    if status != 201:
                        raise RuntimeError(f"/create {item_name(i)}: {status} {body!r}")
            s.close()
        except Exception as e:  # reported by the caller
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def time_list(port):
    """One /list on a fresh connection: (seconds to the first byte, seconds
    to the last, body). curl does the timing where it is installed: reading a
    chunked page in Python is slower than the service sends it."""
    curl = shutil.which("curl")
    if curl:
        folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
        with tempfile.NamedTemporaryFile(dir=folder) as out:
            done = subprocess.run(
                [curl, "-s", "-o", out.name, "-w", "%{http_code} %{time_starttransfer} %{time_total}",
                 f"http://127.0.0.1:{port}/list"],
                capture_output=True, text=True, timeout=60, check=True)
            code, ttfb, total = done.stdout.split()
            if code != "200":
                raise RuntimeError(f"/list: status {code}")
            with open(out.name, "rb") as f:
                return float(ttfb), float(total), f.read()
    s = connect(port)
    reader = answerReader(s)
    first = []
    t0 = time.perf_counter()
    s.sendall(b"GET /list HTTP/1.1\r\nHost: x\r\n\r\n")
    status, fields, body, _ = reader.read(on_first_byte=lambda: first.append(time.perf_counter()))
    t1 = time.perf_counter()
    s.close()
    if status != 200:
        raise RuntimeError(f"/list: status {status}")
    return first[0] - t0, t1 - t0, body


ROW = re.compile(rb"<tr>\s*<td>([^<]*)</td>\s*<td>([^<]*)</td>\s*</tr>")


def check_page(body, expected_rows, tail):
    """Whether the page holds every row, in order of name, and ends as the
    small page does."""
    rows = ROW.findall(body)
    problems = []
    if len(rows) != expected_rows:
        problems.append(f"{len(rows)} rows, expected {expected_rows}")
    names = [r[0] for r in rows]
    if names != sorted(names):
        problems.append("rows not in order of name")
    if not body.endswith(tail):
        problems.append(f"page ends with {body[-60:]!r}")
    return problems


def create_client(port, seconds, count, seed, queue, start_at):
    """Overwrites random existing items one request at a time until the time
    is up; sends back the latencies in microseconds."""
    rnd = random.Random(seed)
    s = connect(port)
    reader = answerReader(s)
    lat = []
    while time.time() < start_at:
        time.sleep(0.001)
    deadline = time.perf_counter() + seconds
    while (t0 := time.perf_counter()) < deadline:
        i = rnd.randrange(count)
        s.sendall(f"GET /create?item={item_name(i)}&price={price_text(i + 1)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        status, _, _, _ = reader.read()
        lat.append((time.perf_counter() - t0) * 1e6)
        if status != 201:
            queue.put(("error", f"/create status {status}"))
            return
    s.close()
    queue.put(("create", lat))


def run_phase(port, pid, seconds, creators, list_connections, count, nice_lists=False):
    """Runs the create clients for `seconds`, with wrk fetching /list in a loop
    on `list_connections` keep-alive connections (when not 0) from half a
    second before they start until half a second after they stop; returns the
    create latencies, list pages and bytes per second, and the service's
    highest sampled VmRSS."""
    ctx = mp.get_context("fork")
    queue = ctx.Queue()
    lister = None
    if list_connections:
        lister = subprocess.Popen(
            (["nice", "-n", "19"] if nice_lists else []) + ["wrk", "-t1", f"-c{list_connections}", f"-d{seconds + 1:.0f}s", "--timeout", "10s",
             f"http://{HOST}:{port}/list"], stdout=subprocess.PIPE, text=True)
    start_at = time.time() + 0.5  # every client connected, the lists under way
    procs = [ctx.Process(target=create_client, args=(port, seconds, count, 1000 + k, queue, start_at))
             for k in range(creators)]
    for p in procs:
        p.start()
    peak = 0
    results = []
    bound = time.time() + seconds + 60
    while len(results) < len(procs) and time.time() < bound:
        peak = max(peak, rss_kib(pid))
        try:
            results.append(queue.get(timeout=0.05))
        except Exception:
            pass
    for p in procs:
        p.join(timeout=5)
        if p.is_alive():
            p.kill()
    pages = rate = 0.0
    if lister:
        while lister.poll() is None and time.time() < bound:
            peak = max(peak, rss_kib(pid))
            time.sleep(0.05)
        if lister.poll() is None:
            lister.kill()
        out = lister.communicate()[0]
        m = re.search(r"(\d+) requests in ([0-9.]+)s, ([0-9.]+)([KMG]?B) read", out)
        if not m:
            raise RuntimeError("wrk gave no totals: " + out)
        unit = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[m.group(4)]
        pages = int(m.group(1))
        rate = float(m.group(3)) * unit / float(m.group(2))
    if len(results) < len(procs):
        raise RuntimeError("clients did not finish within the time bound")
    lat = []
    for kind, value in results:
        if kind == "error":
            raise RuntimeError(value)
        lat += value
    return lat, pages, rate, peak


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, default=8000)
    ap.add_argument("--items", type=int, default=100000)
    ap.add_argument("--list-fetches", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5.0, help="length of each create-latency phase")
    ap.add_argument("--nice-lists", action="store_true",
                    help="run the /list load generator at the lowest CPU priority, so that on a small "
                         "machine it does not take the CPU from the create clients")
    ap.add_argument("--strace", action="store_true",
                    help="count the service's system calls during one /list (strace -c -f)")
    args = ap.parse_args()
    mb = 1e6

    small = time_list(args.port)[2]
    tail = small[small.rindex(b"</tr>") + 5 :]
    base_rows = len(ROW.findall(small))
    rss_start = rss_kib(args.pid)

    t0 = time.perf_counter()
    fill(args.port, args.items, connections=4, batch=256)
    fill_s = time.perf_counter() - t0
    rss_filled = rss_kib(args.pid)
    print(f"fill: {args.items} items by /create over 4 pipelined keep-alive connections in {fill_s:.2f} s "
          f"({args.items / fill_s:.0f} creates/s)")
    print(f"service VmRSS: {rss_start} KiB before fill, {rss_filled} KiB after")

    expected_rows = args.items + base_rows
    timings = []
    for k in range(args.list_fetches):
        ttfb, total, body = time_list(args.port)
        timings.append((ttfb, total, len(body)))
        if k in (0, args.list_fetches - 1):
            problems = check_page(body, expected_rows, tail)
            if problems:
                sys.exit("biglist: /list page wrong: " + "; ".join(problems))
        del body
    print(f"/list of {expected_rows} rows ({timings[0][2] / mb:.2f} MB; page complete: {expected_rows} rows in "
          f"order, well-formed end):")
    print(f"  first after fill: first byte {timings[0][0] * 1e3:.1f} ms, whole {timings[0][1] * 1e3:.1f} ms, "
          f"{timings[0][2] / timings[0][1] / mb:.0f} MB/s")
    warm = timings[1:] or timings
    ttfb = statistics.median(t[0] for t in warm)
    whole = statistics.median(t[1] for t in warm)
    rate = statistics.median(t[2] / t[1] for t in warm)
    print(f"  later (median of {len(warm)}): first byte {ttfb * 1e3:.1f} ms, whole {whole * 1e3:.1f} ms, "
          f"{rate / mb:.0f} MB/s")
    rss_listed = rss_kib(args.pid)
    print(f"service VmRSS after the /list fetches: {rss_listed} KiB")

    if args.strace:
        out = f"/tmp/biglist-strace-{os.getpid()}.txt"
        tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", str(args.pid)])
        time.sleep(1)
        n = 3
        for _ in range(n):
            time_list(args.port)
        tracer.send_signal(2)
        tracer.wait(timeout=30)
        calls = []
        with open(out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and re.fullmatch(r"[0-9.]+", parts[0]) and parts[-1] != "total":
                    calls.append((int(parts[3]), parts[-1]))
        os.unlink(out)
        calls.sort(reverse=True)
        print(f"  system calls per /list (under strace, {n} pages): {sum(c for c, _ in calls) / n:.0f}; top: "
              + ", ".join(f"{name} {c / n:.0f}" for c, name in calls[:5]))

    lat_alone, _, _, peak_alone = run_phase(args.port, args.pid, args.seconds, 2, 0, args.items)
    lat_load, pages, list_rate, peak_load = run_phase(args.port, args.pid, args.seconds, 2, 8, args.items,
                                                      args.nice_lists)
    p50a, p99a = pct(lat_alone, 0.50), pct(lat_alone, 0.99)
    p50l, p99l = pct(lat_load, 0.50), pct(lat_load, 0.99)
    print(f"/create latency, 2 clients, {args.seconds:.0f} s each phase (overwriting existing items):")
    print(f"  alone:              p50 {p50a:8.0f} us  p99 {p99a:8.0f} us  ({len(lat_alone)} creates)")
    print(f"  with 8 /list loops: p50 {p50l:8.0f} us  p99 {p99l:8.0f} us  ({len(lat_load)} creates; "
          f"{pages} pages, {list_rate / mb:.0f} MB/s listed)")
    ratio = p99l / p99a
    print(f"  p99 under list load / alone: {ratio:.2f}")
    print(f"service VmRSS peak: {peak_alone} KiB creating alone, {peak_load} KiB with 8 /list loops; "
          f"{rss_kib(args.pid)} KiB after")
    page_mb = timings[0][2] / mb
    grown = max(0, peak_load - rss_listed) / 1024
    print(f"  growth under 8 concurrent lists: {grown:.1f} MiB (8 whole pages would be {8 * page_mb:.1f} MB)")

    print("targets:")
    print(f"  /list >= 200 MB/s: {rate / mb:.0f} MB/s, {'met' if rate >= 200 * mb else 'NOT met'}")
    bounded = grown * 1.048576 < 8 * page_mb
    print(f"  bounded memory (pages streamed, not held whole): {'met' if bounded else 'NOT met'}")
    print(f"  /create p99 under list load <= 2x alone: {ratio:.2f}x, {'met' if ratio <= 2 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
