#!/usr/bin/env bash
# Sets up the machine, builds the host with the embedded default page and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
exec "${FOLIAN_BUILD_DIR:-$root/build}/src/main/folian"
