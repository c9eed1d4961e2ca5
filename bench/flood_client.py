#!/usr/bin/env python3
"""Floods the service with large request heads and measures two things
(run by bench/flood):

- fairness: while N clients (default 2,000) each send a head of about 1 MiB,
  a well-behaved client asks for /price?item=socks every 100 ms; its worst
  wait from connect to the whole answer must stay within 1 s;
- memory given back: the service's resident size before the burst, its peak
  during it, and 2 s after the last flood client is gone (back within 64 MiB
  of before).

The flood runs in this process (asyncio, one coroutine a client); the
well-behaved client and the memory sampler run in a child process, so that
the flood's own work in Python does not delay their clocks. Every phase is
bounded in time, and all traffic goes to the loopback address.
"""

import argparse
import asyncio
import multiprocessing
import socket
import statistics
import sys
import threading
import time

from client_common import raise_file_limit, split_answer, status_kib

HOST = "127.0.0.1"
PROBE_REQUEST = b"GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
PROBE_BODY = b"$5.00\n"


def tcp_mem_kib():
    """The kernel's memory for TCP buffers, all sockets ("mem" of the TCP
    line of /proc/net/sockstat, in pages), in KiB."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * 4
    return 0


def reset_peak(pid):
    """Resets the kernel's record of the process's peak resident size
    (VmHWM); returns whether that worked."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def flood_head(size):
    """A valid head of exactly `size` bytes: a /price request carrying filler
    fields of about 1 KB each."""
    start = b"GET /price?item=socks HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    end = b"\r\n"
    lines = []
    left = size - len(start) - len(end)
    i = 0
    while left > 0:
        name = b"X-Fill-%d: " % i
        room = left - len(name) - 2
        if room < 1:  # too little left for another field: widen the previous one
            prev = lines.pop()
            lines.append(prev[:-2] + b"a" * left + b"\r\n")
            break
        value = b"a" * min(1000, room)
        lines.append(name + value + b"\r\n")
        left -= len(lines[-1])
        i += 1
    head = start + b"".join(lines) + end
    assert len(head) == size, (len(head), size)
    return head


# --- the well-behaved client and the sampler (child process) ---------------

def probe_once(conn, timeout_s):
    """Seconds from sending (and connecting, when `conn` is None) to the whole
    answer; returns (seconds, socket to reuse or None, error text or None)."""
    t0 = time.perf_counter()
    s = conn
    try:
        if s is None:
            s = socket.create_connection((HOST, probe_once.port), timeout=timeout_s)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(timeout_s)
        s.sendall(PROBE_REQUEST)
        data = b""
        while True:
            status, _, n = split_answer(data)
            if n is not None:
                break
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the answer")
            data += chunk
    except OSError as e:
        if s is not None:
            s.close()
        return time.perf_counter() - t0, None, f"{type(e).__name__}: {e}"
    elapsed = time.perf_counter() - t0
    if status != 200 or not data[:n].endswith(PROBE_BODY):
        s.close()
        return elapsed, None, f"wrong answer {data[:n]!r}"
    return elapsed, s, None


def monitor(pid, port, interval_s, keep_alive, timeout_s, stop, out):
    """Child process: probes every `interval_s` and samples the service's
    resident size every 20 ms until `stop` is set; sends back
    ([(t, wait_s, error)], [(t, rss_kib)])."""
    probe_once.port = port
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            try:
                samples.append((time.monotonic(), status_kib(pid, "VmRSS"), tcp_mem_kib()))
            except (OSError, RuntimeError):
                pass
            time.sleep(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    probes = []
    conn = None
    while not stop.is_set():
        t = time.monotonic()
        wait, conn_after, err = probe_once(conn, timeout_s)
        probes.append((t, wait, err))
        if keep_alive:
            conn = conn_after
        elif conn_after is not None:
            conn_after.close()
        time.sleep(max(0.0, interval_s - (time.monotonic() - t)))
    if conn is not None:
        conn.close()
    done.set()
    sampler.join()
    out.send((probes, samples))
    out.close()


# --- the flood (this process) ------------------------------------------------

class Barrier:
    """Lets every flood client finish its head only once all have sent the
    rest of it (or failed), so that the service holds as many as it will at
    once. A service that reads no more than a budget of heads at a time
    leaves the rest unsendable until it has answered some: when no client
    has got further for `stall_s` (0.3 s), the held ones finish too."""

    def __init__(self, parties, stall_s=0.3):
        self.left = parties
        self.open = asyncio.Event()
        self.stall_s = stall_s
        # No stall is seen before the first head is all but sent: under a
        # large burst that alone can take longer than stall_s, and opening
        # then would turn the held pattern into the streamed one.
        self.last_arrival = None
        self.opened_by_stall = False

    def arrive(self):
        self.left -= 1
        self.last_arrival = time.monotonic()
        if self.left <= 0:
            self.open.set()

    async def watch(self):
        while not self.open.is_set():
            await asyncio.sleep(0.05)
            if self.last_arrival is not None and time.monotonic() - self.last_arrival >= self.stall_s:
                self.opened_by_stall = True
                self.left_at_open = self.left
                self.opened_at = time.monotonic()
                self.open.set()


async def flood_client(head, timeout_s, tally, barrier):
    loop = asyncio.get_running_loop()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)

    async def exchange():
        await loop.sock_connect(s, (HOST, flood_client.port))
        # The head is one shared buffer; sock_sendall sends from it without
        # a copy per client.
        data = b""
        if barrier is None:
            await loop.sock_sendall(s, head)
        else:
            await loop.sock_sendall(s, head[:-2])
            barrier.arrive()
            arrived[0] = True
            # An answer that comes before the rest is sent (a refused head) is
            # read at once, as a client would; the service may close soon after.
            reading = asyncio.ensure_future(loop.sock_recv(s, 65536))
            opened = asyncio.ensure_future(barrier.open.wait())
            await asyncio.wait({reading, opened}, return_when=asyncio.FIRST_COMPLETED)
            if not reading.done():
                await loop.sock_sendall(s, head[-2:])
            opened.cancel()
            chunk = await reading
            if not chunk:
                return "closed without an answer"
            data = chunk
        while True:
            status, _, n = split_answer(data)
            if n is not None:
                return status
            chunk = await loop.sock_recv(s, 65536)
            if not chunk:
                return f"closed after {status}" if status else "closed without an answer"
            data += chunk

    arrived = [False]
    try:
        outcome = await asyncio.wait_for(exchange(), timeout_s)
    except asyncio.TimeoutError:
        outcome = "timed out"
    except OSError as e:
        outcome = type(e).__name__
    finally:
        s.close()
        if barrier is not None and not arrived[0]:
            barrier.arrive()
    tally[outcome] = tally.get(outcome, 0) + 1


async def burst(clients, head, timeout_s, hold):
    tally = {}
    started = time.monotonic()
    barrier = Barrier(clients) if hold else None
    watcher = asyncio.ensure_future(barrier.watch()) if barrier else None
    await asyncio.gather(*(flood_client(head, timeout_s, tally, barrier) for _ in range(clients)))
    if watcher:
        watcher.cancel()
        if barrier.opened_by_stall:
            tally["(of which held back by the service until others finished)"] = barrier.left_at_open
            tally["(held heads finished after, s)"] = round(barrier.opened_at - started, 2)
    return tally


def kib(v):
    return f"{v:,} KiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pid", type=int, required=True, help="the service's process id")
    ap.add_argument("--port", type=int, default=8000)
    ap.add_argument("--clients", type=int, default=2000)
    ap.add_argument("--head-bytes", type=int, default=1048576, help="size of each flood head (default 1 MiB)")
    ap.add_argument("--bursts", type=int, default=1)
    ap.add_argument("--pattern", choices=("hold", "stream"), default="hold",
                    help="hold (default): every client sends all of its head but the final CRLF, and "
                         "finishes it once all have (or once none got further for 0.3 s: the service "
                         "holds no more); stream: each sends its head straight through")
    ap.add_argument("--probe-interval-ms", type=float, default=100.0)
    ap.add_argument("--probe", choices=("fresh", "keep-alive"), default="fresh",
                    help="a fresh connection per probe (default) or one kept open")
    ap.add_argument("--probe-port", type=int,
                    help="ask another server on 127.0.0.1 (default: the flooded service); an idle "
                         "server asked during the flood shows the wait the machine adds by itself")
    ap.add_argument("--after-s", type=float, default=2.0, help="when to read the size after a burst")
    ap.add_argument("--limit-ms", type=float, default=1000.0, help="worst acceptable wait of the probe")
    ap.add_argument("--limit-mib", type=float, default=64.0, help="allowed growth after a burst")
    ap.add_argument("--time-bound", type=float, default=120.0, help="seconds a burst may take")
    args = ap.parse_args()
    if not 1 <= args.clients <= 20000 or not 1 <= args.bursts <= 10:
        sys.exit("flood: --clients 1..20000, --bursts 1..10")
    if not 64 <= args.head_bytes <= 16 << 20:
        sys.exit("flood: --head-bytes 64..16 MiB")

    raise_file_limit(args.clients + 64, "flood")
    flood_client.port = args.port
    probe_port = args.probe_port or args.port
    probe_once.port = probe_port
    head = flood_head(args.head_bytes)

    for _ in range(5):  # start-up allocations belong to "before"
        wait, conn, err = probe_once(None, 5.0)
        if err:
            sys.exit(f"flood: the service does not answer /price?item=socks right: {err}")
        conn.close()
    time.sleep(1.0)
    before = status_kib(args.pid, "VmRSS")

    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    receive, send = ctx.Pipe(duplex=False)
    child = ctx.Process(target=monitor, args=(args.pid, probe_port, args.probe_interval_ms / 1e3,
                                              args.probe == "keep-alive", 10.0, stop, send))
    child.start()
    send.close()
    time.sleep(0.5)  # a few probes before the burst, for comparison

    windows = []  # (start, end, after_read_at, tally, hwm, after_rss)
    for _ in range(args.bursts):
        hwm_ok = reset_peak(args.pid)
        t0 = time.monotonic()
        tally = asyncio.run(burst(args.clients, head, args.time_bound, args.pattern == "hold"))
        t1 = time.monotonic()
        hwm = status_kib(args.pid, "VmHWM") if hwm_ok else None
        time.sleep(args.after_s)
        after = status_kib(args.pid, "VmRSS")
        windows.append((t0, t1, time.monotonic(), tally, hwm, after))
    stop.set()
    probes, samples = receive.recv()
    child.join(30)

    print(f"flood: {args.clients} clients x {args.head_bytes:,}-byte head, {args.bursts} burst(s), "
          f"{'all heads held open, then finished together' if args.pattern == 'hold' else 'heads streamed'}; "
          f"well-behaved client: GET /price?item=socks every {args.probe_interval_ms:.0f} ms "
          f"({'one keep-alive connection' if args.probe == 'keep-alive' else 'a fresh connection each'}"
          + (f", to another server on port {probe_port}" if probe_port != args.port else "") + ")")
    quiet = [w for t, w, e in probes if t < windows[0][0] and not e]
    if quiet:
        print(f"before the burst: {len(quiet)} probes, median {statistics.median(quiet) * 1e3:.2f} ms")
    print(f"service VmRSS before: {kib(before)}")
    worst_all = 0.0
    grown_all = 0
    for i, (t0, t1, t_after, tally, hwm, after) in enumerate(windows, 1):
        took = t1 - t0
        answered = ", ".join(f"{k}: {v}" for k, v in sorted(tally.items(), key=str))
        print(f"burst {i}: {took:.2f} s, {args.clients * args.head_bytes / took / 1e6:,.0f} MB/s of heads; "
              f"outcomes {answered}")
        during = [(w, e) for t, w, e in probes if t0 <= t <= t1]
        waits = [w for w, e in during]
        errors = [e for w, e in during if e]
        if waits:
            worst = max(waits)
            worst_all = max(worst_all, worst)
            ordered = sorted(waits)
            p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
            print(f"  well-behaved client: {len(waits)} probes during the burst, median "
                  f"{statistics.median(waits) * 1e3:.1f} ms, p99 {p99 * 1e3:,.1f} ms, worst {worst * 1e3:,.0f} ms"
                  + (f", {len(errors)} failed ({errors[0]})" if errors else ""))
            if errors:
                worst_all = max(worst_all, float("inf"))
        else:
            print("  well-behaved client: no probe started during the burst (too short; lower --probe-interval-ms)")
        during_samples = [(r, m) for t, r, m in samples if t0 <= t <= t1 + 0.1]
        sampled = max((r for r, m in during_samples), default=0)
        tcp_at_peak = max(during_samples, default=(0, 0))[1]
        tcp_peak = max((m for r, m in during_samples), default=0)
        peak = max(sampled, hwm or 0)
        grown = after - before
        grown_all = max(grown_all, grown)
        print(f"  service VmRSS: peak {kib(peak)}"
              + (f" (VmHWM; sampled every 20 ms: {kib(sampled)})" if hwm else " (sampled every 20 ms)")
              + f", {args.after_s:g} s after: {kib(after)} ({grown / 1024:+,.1f} MiB on before); "
              f"kernel TCP memory at the sampled peak {kib(tcp_at_peak)}, its own peak {kib(tcp_peak)}")
    worst_text = "a probe failed" if worst_all == float("inf") else f"{worst_all * 1e3:,.0f} ms"
    print(f"target: worst wait <= {args.limit_ms:.0f} ms: "
          f"{'met' if worst_all * 1e3 <= args.limit_ms else 'NOT met'} ({worst_text})")
    print(f"target: {args.after_s:g} s after each burst within {args.limit_mib:g} MiB of before: "
          f"{'met' if grown_all <= args.limit_mib * 1024 else 'NOT met'} ({grown_all / 1024:+,.1f} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
