#!/usr/bin/env bash
# The manual pages render without a single warning from groff (-ww: all of
# them) and through man, at the width of a common terminal.
# Usage: check_man_pages.sh PAGE...
set -uo pipefail
export LC_ALL=C
status=0
for page in "$@"; do
  warnings=$(groff -ww -man -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL: groff warns about $page:"
    echo "$warnings"
    status=1
  fi
  rendered=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/man-warnings.$$")
  rc=$?
  if [ "$rc" -ne 0 ] || [ -s "${TMPDIR:-/tmp}/man-warnings.$$" ] || [ -z "$rendered" ]; then
    echo "FAIL: man -l $page (status $rc):"
    cat "${TMPDIR:-/tmp}/man-warnings.$$"
    status=1
  fi
  rm -f "${TMPDIR:-/tmp}/man-warnings.$$"
  # Every rendered line fits the 80 columns asked for.
  long=$(printf '%s\n' "$rendered" | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g' | awk 'length > 80')
  if [ -n "$long" ]; then
    echo "FAIL: $page renders lines wider than 80 columns:"
    echo "$long"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "man pages render without warnings: $*"
exit "$status"
