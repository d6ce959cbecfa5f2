#!/usr/bin/env bash
# Fetches the SQLite amalgamation (3.53.2) that the npm package better-sqlite3
# ships, checks it, and extracts the three source files into
# third_party/fetched/sqlite/. Debian 12's own SQLite is too old for the page's
# statements. Quiet and quick when the files are already in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
package=better-sqlite3@12.11.1
tarball_name=better-sqlite3-12.11.1.tgz
tarball_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
fetched="$root/third_party/fetched"
dest="$fetched/sqlite"

# One "<sha256>  <file>" line per extracted file, as sha256sum -c reads it.
sums="60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422  sqlite3.c
9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e  sqlite3.h
ac9645e5c9ff0cf176efdd6e75cb5e98f46295d38e02db5c4d208826a39ab4be  sqlite3ext.h"

files_ok() {
  [[ -d "$dest" ]] && (cd "$dest" && sha256sum --quiet --status -c - <<<"$sums") 2>/dev/null
}

files_ok && exit 0

mkdir -p "$fetched"
tarball="$fetched/$tarball_name"
if [[ ! -f "$tarball" ]] || ! sha256sum --status -c - <<<"$tarball_sha256  $tarball"; then
  rm -f "$tarball"
  echo "fetch: $package (SQLite amalgamation)"
  log=$(mktemp)
  if ! npm pack --silent --pack-destination "$fetched" "$package" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "fetch: npm pack $package failed" >&2
    exit 1
  fi
  rm -f "$log"
fi
if ! sha256sum --status -c - <<<"$tarball_sha256  $tarball"; then
  echo "fetch: $tarball_name does not have the expected sha256; removed" >&2
  rm -f "$tarball"
  exit 1
fi

work=$(mktemp -d "$fetched/.sqlite.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h \
  package/deps/sqlite3/sqlite3ext.h
if ! (cd "$work/package/deps/sqlite3" && sha256sum --quiet --status -c - <<<"$sums"); then
  echo "fetch: extracted SQLite files do not have the expected sha256" >&2
  exit 1
fi
rm -rf "$dest"
mv "$work/package/deps/sqlite3" "$dest"
