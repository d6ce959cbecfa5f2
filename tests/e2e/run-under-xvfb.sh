#!/usr/bin/env bash
# Runs one end-to-end test command inside a fresh virtual display and a fresh
# home: run-under-xvfb.sh [--heavy] [--wm] COMMAND [ARGS...]
#
# * A new X server for each run (xvfb-run -a picks a free display number), one
#   1920x1200 screen, 24 bits. -noreset: without it the server resets whenever
#   its last client leaves, and a program started in that moment cannot open
#   the display (a test that starts a program twice in a row would flake).
# * HOME and the XDG folders point into a temporary folder that is removed
#   afterwards, so no run sees files of another run or of the user.
# * GSETTINGS_BACKEND=memory keeps GTK from looking for dconf.
# * --wm starts openbox inside the display for tests that need a window
#   manager (decorations, maximise, focus rules); it is ended by its pid.
# * --heavy is for a test that takes gigabytes: it waits until no such test of
#   any other run on this machine is running (see below).
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1

wm=0
heavy=0
while (($# > 0)); do
  case "$1" in
    --wm) wm=1 ;;
    --heavy) heavy=1 ;;
    *) break ;;
  esac
  shift
done
if (($# == 0)); then
  echo "usage: $0 [--heavy] [--wm] COMMAND [ARGS...]" >&2
  exit 2
fi
options=()
((wm)) && options+=(--wm)

# Two heavy tests of two runs of the suite at once (two clones, two CI jobs)
# would add up their peaks past the machine's memory, so each holds a lock
# that all runs share for as long as it runs. It is taken here, before the
# private /tmp below hides the machine's. The lock is a directory, opened for
# reading and locked with flock: any user can open a directory that another
# made in a sticky folder, where the kernel may refuse to open another user's
# regular file (fs.protected_regular). /var/tmp first, as it is the machine's
# even where /tmp is private to a session; then the machine's /tmp;
# FOLIAN_E2E_HEAVY_LOCK names another. The lock goes when this script ends:
# no child gets the descriptor, so a helper left behind cannot keep it.
if ((heavy)) && [[ -z "${FOLIAN_E2E_PRIVATE:-}" ]]; then
  locked=
  for lock in ${FOLIAN_E2E_HEAVY_LOCK:+"$FOLIAN_E2E_HEAVY_LOCK"} /var/tmp/folian-e2e-heavy.lock \
              "${TMPDIR:-/tmp}/folian-e2e-heavy.lock"; do
    mkdir -m 755 "$lock" 2>/dev/null || true
    if { exec 9<"$lock"; } 2>/dev/null; then
      locked=$lock
      break
    fi
  done
  if [[ -z "$locked" ]]; then
    echo "run-under-xvfb: no folder for the heavy tests' lock; running without it" >&2
  elif ! flock -n 9; then
    echo "run-under-xvfb: waiting for another run's heavy test (lock $locked)" >&2
    flock 9
  fi
fi

# Each run gets a /tmp and a network of its own: a folder of the build's disk
# bound over /tmp and a network namespace with only its loopback up. Two runs
# of the suite on one machine (two clones, two CI jobs) then never meet: the
# single-instance socket lives under /tmp, fixtures listen on fixed ports and
# each X server has its socket under /tmp and an abstract one in the network
# namespace. As a user without privileges a user namespace maps the caller to
# root inside. Where namespaces cannot be made, the run goes on unisolated.
if [[ -z "${FOLIAN_E2E_PRIVATE:-}" ]]; then
  private_tmp=$(mktemp -d "${FOLIAN_E2E_TMP_ROOT:-${TMPDIR:-/tmp}}/folian-e2e-root.XXXXXX")
  chmod 1777 "$private_tmp"
  unshare_args=(--mount --net --propagation private)
  [[ $(id -u) -ne 0 ]] && unshare_args+=(--map-root-user)
  if unshare "${unshare_args[@]}" true 2>/dev/null; then
    set +e
    FOLIAN_E2E_PRIVATE="$private_tmp" unshare "${unshare_args[@]}" -- "$0" "${options[@]}" "$@" 9<&-
    rc=$?
    set -e
    rm -rf "$private_tmp"
    exit $rc
  fi
  rm -rf "$private_tmp"
  echo "run-under-xvfb: no private namespaces here; running with the machine's /tmp and network" >&2
  export FOLIAN_E2E_PRIVATE=none
elif [[ "$FOLIAN_E2E_PRIVATE" != none ]]; then
  mount --bind "$FOLIAN_E2E_PRIVATE" /tmp
  ip link set lo up
  export FOLIAN_E2E_PRIVATE=none
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/folian-e2e.XXXXXX")
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/state" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config"
export XDG_DATA_HOME="$tmp/data"
export XDG_CACHE_HOME="$tmp/cache"
export XDG_STATE_HOME="$tmp/state"
export XDG_RUNTIME_DIR="$tmp/runtime"
export GSETTINGS_BACKEND=memory
export NO_AT_BRIDGE=1          # no accessibility bus in the test session
export GDK_BACKEND=x11
export FOLIAN_E2E_TMP="$tmp"   # for the test itself (screenshots, logs), not read by the host
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

inner="$tmp/inner.sh"
cat >"$inner" <<'EOF'
#!/usr/bin/env bash
set -uo pipefail
wm_pid=
if [[ "$FOLIAN_E2E_WM" == 1 ]]; then
  openbox --sm-disable >"$FOLIAN_E2E_TMP/openbox.log" 2>&1 &
  wm_pid=$!
  # Wait until the window manager has taken the screen.
  for _ in $(seq 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
fi
"$@"
rc=$?
if [[ -n "$wm_pid" ]]; then
  kill "$wm_pid" 2>/dev/null
  wait "$wm_pid" 2>/dev/null
fi
exit $rc
EOF
chmod +x "$inner"

export FOLIAN_E2E_WM=$wm
set +e
xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp -noreset" "$inner" "$@" 9<&-
rc=$?
set -e
exit $rc
