#!/usr/bin/env bash
# Installs the Debian packages of the purposes named on the command line, one
# list each in scripts/packages/<purpose>.txt (build, run, test, fuzz, bench),
# or of every list when none is named, then fetches the third-party sources.
# scripts/run.sh asks for what building and running the host needs; the test
# command adds the tests', the fuzzing's and the benchmarks' lists.
# Idempotent: when everything is present it only runs dpkg-query and returns
# quickly.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=()
if (($#)); then
  for purpose in "$@"; do
    list="$here/packages/$purpose.txt"
    [[ -f "$list" ]] || { echo "setup: no package list $list" >&2; exit 2; }
    lists+=("$list")
  done
else
  lists=("$here"/packages/*.txt)
fi

wanted=()
for list in "${lists[@]}"; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    wanted+=("$pkg")
  done <"$list"
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# Node.js (npm fetches the SQLite sources; the tests of the page scripts and
# the URL oracle run under it) may come from elsewhere than Debian; only
# install Debian's when no node is on PATH.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Third-party sources fetched from the npm registry (checked by sha256).
for fetch in "$here"/fetch/*.sh; do
  [[ -e "$fetch" ]] || continue
  bash "$fetch"
done
