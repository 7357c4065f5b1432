# shellcheck shell=bash
# The install tests' report of each check, sourced by their scripts:
#   check DESCRIPTION COMMAND...   runs the command, prints "ok   DESCRIPTION" or
#                                  "FAIL DESCRIPTION" and counts the failures in $failures.
failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
