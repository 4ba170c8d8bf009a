#!/usr/bin/env bash
# Runs the test suite of the build directory $1 with $2 jobs, with TMPDIR
# set to a fresh, empty directory, and fails if the suite leaves anything
# there: a test leaves nothing behind.
set -euo pipefail
build_dir=$1
jobs=$2

temp=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-suite.XXXXXX")
status=0
TMPDIR=$temp ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || status=$?
left=$(find "$temp" -mindepth 1 | sort)
if [ -n "$left" ]; then
  echo "The test suite left these in its temporary directory:" >&2
  echo "$left" >&2
  status=1
fi
rm -rf "$temp"
exit "$status"
