#!/usr/bin/env bash
# Installs what a fresh machine lacks, builds the system four ways and runs every test:
#   1. unit tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. the tests labelled "tsan" under ThreadSanitizer: the threaded cases of the unit test programs
#      (each program's TSAN_FILTER) and the whole-program scenarios that run again there;
#   3. every fuzz target for 15 s, all at once (clang, ASan + UBSan; scripts/run-fuzz.sh);
#   4. the normal build, warnings as errors: every test, unit and whole-program; in CI
#      (CI=true) first the Debian package's install check (tests/install, label "install"),
#      which installs, runs, upgrades and purges the package in a private root, never among the
#      machine's own packages. Outside CI the install check does not run at all.
# Each stage prints one line with its duration when it ends; its output goes to build/logs/, and a
# stage that fails prints its whole log. The normal build's tests print as they run, and ctest's
# summary of them is the last thing printed: it counts exactly the tests of that stage (the install
# check has its own stage and is not listed there again).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
logs=build/logs
mkdir -p "$logs"
stage_no=0

stage() {  # stage NAME LOG COMMAND...: runs COMMAND, its output into $logs/LOG.log
    local name=$1 log=$logs/$2.log start=$SECONDS status=0
    shift 2
    stage_no=$((stage_no + 1))
    printf '[%d/%d] %-52s' "$stage_no" "$stages" "$name"
    "$@" >"$log" 2>&1 || status=$?
    if ((status == 0)); then
        printf ' ok     %4d s\n' $((SECONDS - start))
        return 0
    fi
    printf ' FAILED %4d s (exit status %d)\n' $((SECONDS - start)) "$status"
    echo "---- the whole output of \"$name\" ($log):"
    cat "$log"
    echo "---- end of $log: \"$name\" failed"
    exit 1
}

build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -DQX_WERROR=ON "$@" && cmake --build "$dir" -j "$jobs"
}

tests() {  # tests DIR LABEL [ctest options...]: runs the tests labelled LABEL, if there are any
    local dir=$1 label=$2
    shift 2
    if [[ -z "$(ctest --test-dir "$dir" -N -L "$label" | grep -E '^ *Test +#')" ]]; then
        echo "no test labelled $label in $dir"
        return 0
    fi
    ctest --test-dir "$dir" -L "$label" -j "$jobs" --output-on-failure "$@"
}

# The stages in order: each a function below; the count printed comes from this list.
plan=(deps build_asan test_asan build_tsan test_tsan fuzz build_main)
[[ ${CI:-} == true ]] && plan+=(test_install)
plan+=(test_main)
stages=${#plan[@]}

deps()        { stage "Debian packages (scripts/install-deps.sh)" install-deps scripts/install-deps.sh; }
build_asan()  { stage "build: ASan + UBSan (build/asan)" build-asan build build/asan -DQX_SANITIZE=address; }
test_asan()   { stage "unit tests under ASan + UBSan" test-asan tests build/asan unit; }
build_tsan()  { stage "build: ThreadSanitizer (build/tsan)" build-tsan build build/tsan -DQX_SANITIZE=thread; }
test_tsan()   {
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        stage "tests labelled tsan under ThreadSanitizer" test-tsan tests build/tsan tsan
}
fuzz()        { stage "fuzz targets, 15 s each (scripts/run-fuzz.sh)" fuzz scripts/run-fuzz.sh 15; }
build_main()  { stage "build: normal, warnings as errors (build/main)" build-main build build/main; }
# The Debian package: built twice, then installed, run, upgraded and purged in a private root
# (tests/install/private_root.sh); the machine is left as it was.
test_install() {
    QX_INSTALL_CHECK=1 stage "Debian package install check (label install)" test-install \
        ctest --test-dir build/main -L install --output-on-failure
}
test_main() {
    stage_no=$((stage_no + 1))
    echo "[$stage_no/$stages] every test of the normal build but the install check (ctest, output also in $logs/test-main.log):"
    ctest --test-dir build/main -LE "^install$" -j "$jobs" --output-on-failure 2>&1 | tee "$logs/test-main.log"
}

for step in "${plan[@]}"; do
    "$step"
done
