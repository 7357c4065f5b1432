#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build/fuzz (clang, QX_FUZZ=ON: ASan + UBSan) and
# runs every target at once, each for SECONDS seconds (default 20) over a copy of its seed corpus,
# so that runs never grow the tree. Fails when any target finds a crash, a leak, undefined
# behaviour, a timeout or a broken property; the input that did it is kept in build/fuzz/findings/.
#   scripts/run-fuzz.sh [SECONDS] [TARGET...]      (targets: fuzz_registry, fuzz_playlist, ...)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "usage: $0 [seconds-per-target] [target...]" >&2; exit 2; }

dir=build/fuzz
cmake -S . -B "$dir" -DQX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" --target qx_fuzz -j "$(nproc)" >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }

if [[ $# -gt 0 ]]; then
    targets=("$@")
else
    targets=()
    for corpus in tests/fuzz/corpus/*/; do
        targets+=("$(basename "$corpus")")
    done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$dir/findings
pids=()
for t in "${targets[@]}"; do
    bin=$dir/tests/fuzz/$t
    [[ -x "$bin" ]] || { echo "$t: no such fuzz target in $dir" >&2; exit 2; }
    mkdir -p "$work/$t/corpus" "$work/$t/out"
    cp -r "tests/fuzz/corpus/$t/." "$work/$t/corpus/"
    # -timeout: one input taking this long is a finding; the stand-in platform never blocks.
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$t/out/" "$work/$t/corpus" >"$work/$t/log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
        echo "$t: ${runs:-?} inputs in ${seconds} s, no finding"
    else
        failed=1
        mkdir -p "$findings/$t"
        cp -r "$work/$t/out/." "$findings/$t/" 2>/dev/null || true
        cp "$work/$t/log" "$findings/$t/fuzz.log"
        echo "$t: FINDING (inputs and the whole log kept in $findings/$t/); its log without progress lines:"
        grep -v '^#\|^INFO:\|^MS:\|^"' "$work/$t/log" || true
    fi
done
exit "$failed"
