"""Whole-process start-up and memory of web-view programs, measured in one run
so that the results are ratios against the first program (the reference).

    measure.py [--runs N] [--settle S] [--report-port P] [--ref NAME]... TARGET [TARGET...]

TARGET is NAME=READY=COMMAND, COMMAND split at spaces, "{url}" in it replaced
by the URL of the bench page that this harness serves. READY says when the
program counts as started:
    report        the page POSTs {"name": "loaded"} to http://127.0.0.1:P/report
                  (the bench page does so on its load event; a host variant's
                  own page must do the same to the fixed port P)
    stdout:TEXT   the program prints a line equal to TEXT
    title:TEXT    a visible window named TEXT appears

For each run: the time from just before the process starts until READY, then,
after S seconds of settling, the resident memory (RSS) and proportional memory
(PSS) summed over the process and all its descendants (WebKit's web and
network processes). The medians are printed with their ratio to the first
target, and to each further reference named by --ref. Run it under
tests/e2e/run-under-xvfb.sh.

Below the table, where to look when a target is slower or larger: for a
"report" target the start split at the page's navigation start (the page
sends its performance.timeOrigin and the load event's performance.now()),
and for every target the memory of each kind of process in its tree
(the program itself, each WebKit helper by name) with their counts.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent.parent / "tests" / "e2e" / "harness"))
import folian_e2e as e2e  # noqa: E402


def descendants(root):
    """The pid and every descendant, from the parent links of /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def memory_kib(pids):
    """(RSS, PSS) summed over pids, and the same by kind of process: the
    first pid is "self", the others go by their command name."""
    rss = pss = 0
    kinds = {}
    for i, pid in enumerate(pids):
        try:
            comm = "self" if i == 0 else Path(f"/proc/{pid}/comm").read_text().strip()
            r = p = 0
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    r = int(line.split()[1])
                elif line.startswith("Pss:"):
                    p = int(line.split()[1])
        except OSError:
            continue
        rss += r
        pss += p
        count, kr, kp = kinds.get(comm, (0, 0, 0))
        kinds[comm] = (count + 1, kr + r, kp + p)
    return rss, pss, kinds


def run_once(name, ready, argv, reports, settle):
    while not reports.reports.empty():
        reports.reports.get_nowait()
    reports.seen.clear()
    start_wall = time.time()
    start = time.monotonic()
    prog = e2e.Program(argv)
    split = None
    try:
        if ready == "report":
            value = reports.wait_for("loaded", timeout=60)
            if isinstance(value, dict) and "origin" in value:
                # Launch to navigation start, and navigation start to load.
                split = (value["origin"] / 1000 - start_wall, value["load"] / 1000)
        elif ready.startswith("stdout:"):
            text = ready[len("stdout:"):]
            deadline = time.monotonic() + 60
            while text not in prog.lines:
                if time.monotonic() > deadline or prog.proc.poll() is not None:
                    raise TimeoutError(f"{name}: no line {text!r}")
                time.sleep(0.005)
        elif ready.startswith("title:"):
            e2e.wait_window(ready[len("title:"):], timeout=60)
        else:
            raise ValueError(f"unknown READY {ready!r}")
        elapsed = time.monotonic() - start
        time.sleep(settle)
        rss, pss, kinds = memory_kib(descendants(prog.proc.pid))
        return elapsed, rss, pss, split, kinds
    finally:
        prog.signal(signal.SIGTERM)
        if prog.wait(5) is None:
            prog.kill_group()
        prog.kill_group()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--report-port", type=int, default=47811)
    ap.add_argument("--ref", action="append", default=[],
                    help="a further target to print ratios against (the first always is one)")
    ap.add_argument("targets", nargs="+")
    args = ap.parse_args()

    reports = e2e.ReportServer(root=here / "page", port=args.report_port)
    url = f"http://127.0.0.1:{reports.port}/index.html?report={reports.port}"
    targets = []
    for spec in args.targets:
        name, ready, command = spec.split("=", 2)
        targets.append((name, ready, [part.replace("{url}", url) for part in command.split()]))

    results = {name: [] for name, _, _ in targets}
    # Interleave the runs so that a noisy moment of the machine hits all alike.
    for _ in range(args.runs):
        for name, ready, argv in targets:
            results[name].append(run_once(name, ready, argv, reports, args.settle))
    reports.close()

    medians = {}
    for name, _, _ in targets:
        runs = results[name]
        medians[name] = (statistics.median(r[0] for r in runs) * 1000,
                         statistics.median(r[1] for r in runs) / 1024,
                         statistics.median(r[2] for r in runs) / 1024)
    refs = [targets[0][0]] + [r for r in args.ref if r != targets[0][0]]
    for ref in refs:
        if ref not in medians:
            raise SystemExit(f"--ref {ref}: no such target")
    print(f"{'target':<12} {'start ms':>9} {'RSS MiB':>9} {'PSS MiB':>9}")
    for name, _, _ in targets:
        t, rss, pss = medians[name]
        print(f"{name:<12} {t:>9.1f} {rss:>9.1f} {pss:>9.1f}")
    for ref in refs:
        bt, brss, bpss = medians[ref]
        print(f"\nratios to {ref}")
        for name, _, _ in targets:
            if name == ref:
                continue
            t, rss, pss = medians[name]
            print(f"  {name:<12} start x{t / bt:.2f}  RSS x{rss / brss:.2f}  PSS x{pss / bpss:.2f}")

    print("\nwhere it goes (medians)")
    for name, _, _ in targets:
        runs = results[name]
        splits = [r[3] for r in runs if r[3] is not None]
        if splits:
            to_nav = statistics.median(s[0] for s in splits) * 1000
            to_load = statistics.median(s[1] for s in splits) * 1000
            print(f"  {name:<12} launch to navigation start {to_nav:7.1f} ms, navigation start to load {to_load:7.1f} ms")
        kinds = sorted({k for r in runs for k in r[4]}, key=lambda k: (k != "self", k))
        parts = []
        for kind in kinds:
            entries = [r[4].get(kind, (0, 0, 0)) for r in runs]
            count = statistics.median(e[0] for e in entries)
            rss = statistics.median(e[1] for e in entries) / 1024
            pss = statistics.median(e[2] for e in entries) / 1024
            parts.append(f"{kind} x{count:g} RSS {rss:.1f} PSS {pss:.1f}")
        print(f"  {name:<12} " + "; ".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
