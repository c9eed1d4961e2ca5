#!/usr/bin/env python3
"""Summarises the results of bench/load (one line per wrk run) and writes the
chart's data and gnuplot script beside them (run by bench/load).

Per case it prints every server's median over the rounds and the range, and
the service's ratio to each peer; then two summary tables in Markdown (CPU
time per request and req/s) as the README records them.

A case is a path and a connection count; runs whose clients did not keep
their connections alive, or pipelined, have the mode after the path
("/price?item=socks close").
"""

import argparse
import csv
import os
import statistics
import sys

COLOURS = {"service": "#d95f02", "nginx": "#1b9e77", "h2o": "#7570b3", "floor": "#7f7f7f",
           "uring": "#e6ab02"}


def load(path):
    runs = {}
    cases = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            case = (row["path"], int(row["conns"]))
            if case not in cases:
                cases.append(case)
            run = {k: float(row[k]) for k in
                   ("req_per_s", "p99_ms", "cpu_us_per_req", "user_us_per_req", "sys_us_per_req")}
            # Results written before context switches were counted lack them.
            run["ctx_per_req"] = float(row.get("ctx_per_req") or "nan")
            runs.setdefault((row["server"], case), []).append(run)
    return cases, runs


def summary(rows, key):
    values = [r[key] for r in rows]
    return statistics.median(values), min(values), max(values)


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def case_label(case):
    return f"{case[0]}, {case[1]} conns"


def case_head(case):
    path, _, mode = case[0].partition(" ")
    return f"GET {path}, {case[1]} connections" + (f", {mode}" if mode else "")


def chart_label(case):
    """Two lines under the bars, so that many cases still fit side by side."""
    path, _, mode = case[0].partition(" ")
    return f"{path}\\n{case[1]} conns" + (f" {mode}" if mode else "")


def print_cases(cases, runs, servers):
    peers = servers[1:]
    for case in cases:
        print(f"\n{case_head(case)}")
        width = max(8, max(len(s) for s in servers))
        # Pipelined runs reach millions a second: the columns grow to fit.
        rates = [summary(runs[(s, case)], "req_per_s") for s in servers if (s, case) in runs]
        rw = max([8] + [len(f"{r[0]:,.0f}") for r in rates])
        mw = max([17] + [len(f"({r[1]:,.0f}-{r[2]:,.0f})") for r in rates])
        head = (f"{'server':<{width}} {'req/s':>{rw}} {'(min-max)':>{mw}} {'p99 ms':>7} {'CPU µs/req':>10}"
                f" {'(min-max)':>13} {'user':>5} {'sys':>5} {'ctx/req':>7}")
        if peers:
            head += f"   service÷server: {'req/s':>5} {'CPU':>5} {'p99':>5}"
        print(head)
        svc = runs.get(("service", case))
        for server in servers:
            rows = runs.get((server, case))
            if not rows:
                continue
            rps, rlo, rhi = summary(rows, "req_per_s")
            cpu, clo, chi = summary(rows, "cpu_us_per_req")
            p99 = summary(rows, "p99_ms")[0]
            p99_text = f"{p99:>7.2f}" if p99 == p99 else f"{'-':>7}"  # none kept for pipelined runs
            line = (f"{server:<{width}} {rps:>{rw},.0f} {f'({rlo:,.0f}-{rhi:,.0f})':>{mw}} {p99_text} {cpu:>10.2f}"
                    f" {f'({clo:.2f}-{chi:.2f})':>13} {summary(rows, 'user_us_per_req')[0]:>5.2f}"
                    f" {summary(rows, 'sys_us_per_req')[0]:>5.2f} {summary(rows, 'ctx_per_req')[0]:>7.3f}")
            if server != "service" and svc:
                line += (f"   {'':>15} {ratio(summary(svc, 'req_per_s')[0], rps):>5}"
                         f" {ratio(summary(svc, 'cpu_us_per_req')[0], cpu):>5}"
                         f" {ratio(summary(svc, 'p99_ms')[0], p99):>5}")
            print(line)


def print_markdown(cases, runs, servers, key, title, fmt):
    peers = servers[1:]
    print(f"\n{title} (median over rounds, min-max)\n")
    cols = ["case"] + servers + [f"service/{p}" for p in peers]
    print("| " + " | ".join(cols) + " |")
    print("| --- |" + " ---: |" * (len(cols) - 1))
    for case in cases:
        cells = [case_label(case)]
        meds = {}
        for server in servers:
            rows = runs.get((server, case))
            if not rows:
                cells.append("-")
                continue
            med, lo, hi = summary(rows, key)
            meds[server] = med
            cells.append(f"{fmt(med)} ({fmt(lo)}-{fmt(hi)})")
        for peer in peers:
            cells.append(ratio(meds["service"], meds[peer]) if "service" in meds and peer in meds else "-")
        print("| " + " | ".join(cells) + " |")


def write_chart(cases, runs, servers, out, note):
    dat = os.path.join(out, "load.dat")
    with open(dat, "w") as f:
        f.write("# case label, then per server (" + " ".join(servers) +
                "): req/s median min max, CPU us/req median min max\n")
        for k, case in enumerate(cases):
            fields = [str(k), '"' + case_label(case) + '"']
            for server in servers:
                rows = runs.get((server, case))
                if rows:
                    fields += [f"{v:.1f}" for v in summary(rows, "req_per_s")]
                    fields += [f"{v:.3f}" for v in summary(rows, "cpu_us_per_req")]
                else:
                    fields += ["?"] * 6
            f.write(" ".join(fields) + "\n")

    n = len(servers)
    step = n + 1  # one gap the width of a bar between cases
    xtics = ", ".join(f'"{chart_label(c)}" {k * step + (n - 1) / 2:g}' for k, c in enumerate(cases))
    # Four cases fit the usual width; beyond that every case widens it.
    width = max(1200, 120 + len(cases) * max(270, step * 40))

    def panel(first_col, scale, ylabel, title):
        med = lambda j: first_col + 6 * j
        y = lambda c: f"(${c}/{scale})"
        clauses = []
        for j, server in enumerate(servers):
            clauses.append(f"'{dat}' using ($1*{step}+{j}):{y(med(j))} with boxes "
                           f"lc rgb '{COLOURS.get(server, '#333333')}' title '{server}'")
        # the range over the rounds, as a bar with ends from min to max
        for j in range(n):
            lo, hi = med(j) + 1, med(j) + 2
            clauses.append(f"'{dat}' using ($1*{step}+{j}):{y(lo)}:(0):((${hi}-${lo})/{scale}) "
                           "with vectors heads size 0.12,90 lc rgb '#202020' lw 1.2 notitle")
        if servers[0] == "service":
            for j in range(1, n):
                clauses.append(f"'{dat}' using ($1*{step}+{j}):{y(med(j) + 2)}:"
                               f"(sprintf('%.2f', ${med(0)}/${med(j)})) with labels "
                               "offset 0,0.8 font ',10' notitle")
        return (f"set title '{title}'\nset ylabel '{ylabel}'\nset yrange [0:*]\n"
                "plot " + ", \\\n     ".join(clauses) + "\n")

    ratio_note = ("; the number over a peer's bar is service ÷ that peer"
                  if len(servers) > 1 and servers[0] == "service" else "")
    gp = os.path.join(out, "load.gp")
    with open(gp, "w") as f:
        f.write(f"""set terminal pngcairo size {width},950 font 'DejaVu Sans,11'
set output '{os.path.join(out, "load.png")}'
set datafile missing '?'
set style fill solid 0.85 border rgb '#303030'
set boxwidth 0.85
set bars 1.5
set grid ytics lc rgb '#d0d0d0'
set key top right horizontal
set xtics ({xtics}) scale 0
set xrange [-0.8:{len(cases) * step - 1.2:g}]
set offsets 0, 0, graph 0.12, 0
set bmargin 4
set multiplot layout 2,1 title "bench/load: {note}\\nmedian of the rounds, bars from min to max{ratio_note}"
""")
        f.write(panel(6, 1, "µs of server CPU per request", "server CPU time per request (user + system; lower is better)"))
        f.write(panel(3, 1000, "thousand requests per second", "requests per second (higher is better)"))
        f.write("unset multiplot\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--results", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--servers", required=True, help="service first, then the peers")
    ap.add_argument("--note", default="")
    args = ap.parse_args()
    servers = args.servers.split()
    cases, runs = load(args.results)
    if not cases:
        sys.exit("load_report: no results")
    print_cases(cases, runs, servers)
    print_markdown(cases, runs, servers, "cpu_us_per_req", "Server CPU time per request, µs", lambda v: f"{v:.2f}")
    print_markdown(cases, runs, servers, "req_per_s", "Requests per second", lambda v: f"{v:,.0f}")
    write_chart(cases, runs, servers, args.out, args.note)
    ratios = "; ratios are service/peer: req/s above 1 and CPU below 1 favour the service" if len(servers) > 1 else ""
    print(f"\n({args.note}{ratios})")


if __name__ == "__main__":
    main()
