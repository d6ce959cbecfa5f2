#!/bin/sh
# Stands in for the system's opener program: appends one line per call to the
# file named by FOLIAN_E2E_OPENER_LOG, the arguments separated by tabs.
[ -n "$FOLIAN_E2E_OPENER_LOG" ] || exit 0
line=""
for arg in "$@"; do
  line="$line${line:+	}$arg"
done
printf '%s\n' "$line" >> "$FOLIAN_E2E_OPENER_LOG"
