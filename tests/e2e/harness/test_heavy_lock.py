"""The runner's lock for heavy tests (run-under-xvfb.sh --heavy), from outside:
runs of the runner started side by side, as two runs of the suite would.

- Only one heavy run at a time: a second heavy run waits, saying so, until the
  first one's command has ended, and then runs its own; a run that is not
  heavy does not wait meanwhile.
- A helper that a heavy test leaves running does not keep the lock: the next
  heavy run goes at once.

Each run gets a private /tmp of its own, so the lock here is a folder right
under the /tmp that the runs are started from: a runner that took it inside
its private /tmp would make a folder of that name there and let both runs
through. The commands' own files are in a folder of the build for the same
reason.

Usage: test_heavy_lock.py PATH/TO/run-under-xvfb.sh WORK_DIR
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
import folian_e2e as e2e  # noqa: E402

WAITING = "waiting for another run's heavy test"


def main():
    runner = sys.argv[1]
    Path(sys.argv[2]).mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="heavy-lock.", dir=sys.argv[2]))
    lock = Path(tempfile.mkdtemp(prefix="folian-heavy-lock-test.", dir="/tmp"))
    env = dict(os.environ, FOLIAN_E2E_HEAVY_LOCK=str(lock))
    t = e2e.Checker()

    def run(*command, heavy=True):
        return e2e.Program([runner, *(["--heavy"] if heavy else []), "sh", "-c", *command, "sh", str(work)],
                           env=env, capture_stderr=True)

    def waits_or_ends(prog):
        """True once the run says it waits, False once it has ended without."""
        e2e.wait_until(lambda: WAITING in prog.stderr_text() or prog.proc.poll() is not None, timeout=120,
                       what="the run to wait or end")
        return WAITING in prog.stderr_text()

    # ---- one heavy run at a time ---------------------------------------------
    first = run('touch "$1/first-started"; until [ -e "$1/go" ]; do sleep 0.05; done; touch "$1/first-done"')
    second = None
    try:
        e2e.wait_until(lambda: (work / "first-started").exists() or first.proc.poll() is not None, timeout=120,
                       what="the first heavy run's command")
        t.check("the first heavy run's command runs", (work / "first-started").exists(), first.stderr_text())
        second = run('touch "$1/second-ran"')
        t.check("a second heavy run waits for the first", waits_or_ends(second), second.stderr_text())
        t.check("its command has not run", not (work / "second-ran").exists())
        light = run('touch "$1/light-ran"', heavy=False)
        t.equal("a run that is not heavy goes meanwhile", light.wait(120), 0)
        t.check("without waiting", WAITING not in light.stderr_text(), light.stderr_text())
        (work / "go").touch()
        t.equal("the first heavy run ends", first.wait(120), 0)
        t.equal("then the second runs its command and ends", second.wait(120), 0)
        t.check("its command ran", (work / "second-ran").exists())
    finally:
        (work / "go").touch()
        first.kill_group()
        if second is not None:
            second.kill_group()

    # ---- a helper left behind ----------------------------------------------------
    # The helper stays in the run's process group, which ends it afterwards.
    leaving = run("sleep 600 </dev/null >/dev/null 2>&1 &")
    try:
        t.equal("a heavy run whose command leaves a helper behind ends", leaving.wait(120), 0)
        with run("true") as after:
            if t.check("the next heavy run does not wait for the helper", not waits_or_ends(after),
                       after.stderr_text()):
                t.equal("and ends", after.wait(120), 0)
    finally:
        leaving.kill_group()
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(lock, ignore_errors=True)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
