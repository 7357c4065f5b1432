#!/bin/sh
# Runs a command with a TMPDIR of its own and fails when the command fails or leaves anything there:
#   tests/support/leaves_no_files.sh COMMAND [ARGS...]
dir=$(mktemp -d) || exit 1
TMPDIR=$dir "$@"
status=$?
left=$(ls -A "$dir")
rm -rf "$dir"
if [ -n "$left" ]; then
    echo "left in TMPDIR by $1: $left"
    exit 1
fi
exit $status
