"""Whole-process start-up and memory of web-view programs, measured in one run
so that the results are ratios against the first program (the reference).

    measure.py [--runs N] [--settle S] [--report-port P] TARGET [TARGET...]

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
target. Run it under tests/e2e/run-under-xvfb.sh.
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
    rss = pss = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def run_once(name, ready, argv, reports, settle):
    while not reports.reports.empty():
        reports.reports.get_nowait()
    reports.seen.clear()
    start = time.monotonic()
    prog = e2e.Program(argv)
    try:
        if ready == "report":
            reports.wait_for("loaded", timeout=60)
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
        rss, pss = memory_kib(descendants(prog.proc.pid))
        return elapsed, rss, pss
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

    base = None
    print(f"{'target':<12} {'start ms':>9} {'RSS MiB':>9} {'PSS MiB':>9}   ratios to {targets[0][0]}")
    for name, _, _ in targets:
        runs = results[name]
        t = statistics.median(r[0] for r in runs) * 1000
        rss = statistics.median(r[1] for r in runs) / 1024
        pss = statistics.median(r[2] for r in runs) / 1024
        if base is None:
            base = (t, rss, pss)
        print(f"{name:<12} {t:>9.1f} {rss:>9.1f} {pss:>9.1f}   "
              f"start x{t / base[0]:.2f}  RSS x{rss / base[1]:.2f}  PSS x{pss / base[2]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
