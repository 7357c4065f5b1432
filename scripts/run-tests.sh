#!/usr/bin/env bash
# Installs what a fresh machine lacks, builds the system four ways and runs every test:
#   1. unit tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. the tests labelled "tsan" (the player's threads) under ThreadSanitizer;
#   3. every fuzz target for 15 s, all at once (clang, ASan + UBSan; scripts/run-fuzz.sh);
#   4. the normal build, warnings as errors: every test, unit and whole-program; in CI
#      (CI=true) first the Debian package's install check (tests/install, label "install").
# ctest's summary of the normal build is the last thing printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -DQX_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >"$dir.log" 2>&1 || { tail -n 80 "$dir.log"; exit 1; }
}

has_tests() {  # has_tests DIR LABEL
    [[ -n "$(ctest --test-dir "$1" -N -L "$2" | grep -E '^ *Test +#')" ]]
}

build build/asan -DQX_SANITIZE=address
if has_tests build/asan unit; then
    ctest --test-dir build/asan -L unit -j "$jobs" --output-on-failure | tail -n 30
    test "${PIPESTATUS[0]}" -eq 0
fi

build build/tsan -DQX_SANITIZE=thread
if has_tests build/tsan tsan; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        ctest --test-dir build/tsan -L tsan -j "$jobs" --output-on-failure | tail -n 30
    test "${PIPESTATUS[0]}" -eq 0
fi

scripts/run-fuzz.sh 15

build build/main
# In CI (CI=true) also the Debian package: built, installed, run, purged; it changes the machine.
if [[ ${CI:-} == true ]]; then
    QX_INSTALL_CHECK=1 ctest --test-dir build/main -L install --output-on-failure | tail -n 80
    test "${PIPESTATUS[0]}" -eq 0
fi
ctest --test-dir build/main -j "$jobs" --output-on-failure
