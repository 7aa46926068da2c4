#!/usr/bin/env bash
# The test command: installs what is missing, builds from scratch and runs every
# test — the whole suite, then the non-GUI suites under AddressSanitizer with
# UBSan, the concurrency suites under ThreadSanitizer, and the fuzz targets for
# a bounded time. Every stage runs even when one before it failed; the last
# line gives each stage's ctest totals and the verdict.
#
# Usage: tools/run-tests.sh [--quick | --long]
#   --quick: the plain build only
#   --long:  everything, then the ten-minute soak (label "soak", which every
#            other stage leaves out) in the AddressSanitizer build, and the
#            Debian package built, installed into a clean Debian 12 root and
#            served from by socket activation (needs root and the Debian
#            mirror; CI runs without it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
quick=0
long=0
case ${1:-} in
    "") ;;
    --quick) quick=1 ;;
    --long) long=1 ;;
    *) echo "usage: tools/run-tests.sh [--quick | --long]" >&2; exit 2 ;;
esac
jobs=$(nproc)
# A database server that cannot start fails its tests here instead of skipping them.
export ORVET_REQUIRE_SERVERS=1

step() { printf '\n=== %s\n' "$*"; }

step "dependencies"
tools/install-deps.sh
if [[ -f tests/opcua/client/package-lock.json ]]; then
    (cd tests/opcua/client && npm ci --no-audit --no-fund --loglevel=error)
fi

# Builds one configuration in a fresh folder (only BUILD_TARGETS when set) and
# runs the selected tests.
build_and_test() {
    local dir=$1
    shift
    local ctest_args=()
    while (($#)) && [[ $1 != -- ]]; do ctest_args+=("$1"); shift; done
    shift || true
    rm -rf "$dir"
    cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    # shellcheck disable=SC2086 # BUILD_TARGETS is a list of target names
    ninja -C "$dir" ${BUILD_TARGETS:-} >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; return 1; }
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}") | tee "$dir.ctest.log"
}

# A failing stage does not stop the ones after it; each adds its outcome to the
# line the command ends with, and any failure fails the command at the end.
outcomes=()
failed=0
# stage NAME DIR ARGS...: build_and_test DIR ARGS..., its ctest totals recorded.
stage() {
    local name=$1 dir=$2 status=0
    rm -f "$dir.ctest.log"
    build_and_test "$dir" "${@:3}" || status=$?
    local totals
    totals=$(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$dir.ctest.log" 2>/dev/null | tail -1 || true)
    if [[ $totals =~ ^([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+)$ ]]; then
        # ctest counts a skipped test as passed; the skips are said apart.
        local skipped
        skipped=$(grep -Ec '\*\*\*Skipped' "$dir.ctest.log" || true)
        outcomes+=("$name $((BASH_REMATCH[2] - BASH_REMATCH[1] - skipped))/${BASH_REMATCH[2]} passed, $skipped skipped")
    else
        outcomes+=("$name did not build")
    fi
    ((status == 0)) || failed=1
}

finish() {
    local verdict=PASSED
    ((failed == 0)) || verdict=FAILED
    local IFS=';'
    printf '\n=== %s in %d min:%s\n' "$verdict" $(((SECONDS + 30) / 60)) "${outcomes[*]/#/ }"
    exit "$failed"
}

export QT_QPA_PLATFORM=offscreen

# Runs a command with the AddressSanitizer, LeakSanitizer and UBSan options.
# The full unwinder lets the suppressions see the drivers' frames.
# intercept_tls_get_addr=0: this runtime's __tls_get_addr interceptor takes
# some dynamic TLS blocks for an old glibc's headers, and the leak check's
# tracer then faults reading them (the Firebird client's threads hit it).
with_sanitizer_options() {
    local -x ASAN_OPTIONS=abort_on_error=1:fast_unwind_on_malloc=0:intercept_tls_get_addr=0
    local -x LSAN_OPTIONS=suppressions=$root/tools/lsan.supp:fast_unwind_on_malloc=0
    local -x UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    "$@"
}

step "build and test"
# The plain and AddressSanitizer builds compile each library as a few unity
# files (a third of the time); the ThreadSanitizer build compiles every source
# on its own, so a file that lacks an include of its own still fails the run.
stage plain build -LE soak -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON

if ((quick)); then finish; fi

step "AddressSanitizer and UBSan: the non-GUI suites"
with_sanitizer_options stage asan build-asan -LE "gui|crash|pam|load|soak" -- -DCMAKE_BUILD_TYPE=Debug -DORVET_SANITIZE=address \
    -DCMAKE_UNITY_BUILD=ON -DORVET_BUILD_UI=OFF -DORVET_BUILD_BENCH=OFF

step "ThreadSanitizer and Clang's thread-safety analysis: the concurrency suites"
# One Clang build does both: which lock guards which data is written on the data
# (GUARDED_BY) and checked as it compiles, and the suites that race the
# product's threads run under ThreadSanitizer. It builds only those suites and
# what they need, the product's libraries and executables among them.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp \
    BUILD_TARGETS=concurrency_suites \
    stage tsan build-tsan -L concurrency -- -DCMAKE_BUILD_TYPE=Debug -DORVET_SANITIZE=thread \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" \
    -DORVET_BUILD_UI=OFF -DORVET_BUILD_BENCH=OFF
if grep -q 'Werror,-Wthread-safety' build-tsan.build.log 2>/dev/null; then
    outcomes+=("thread-safety FAILED (build-tsan.build.log)")
fi

if [[ -x tools/run-fuzz.sh ]]; then
    step "fuzz targets, bounded"
    if tools/run-fuzz.sh; then
        outcomes+=("fuzz every target clean")
    else
        outcomes+=("fuzz FAILED (build-fuzz/artifacts/)")
        failed=1
    fi
fi

if ((long)); then
    step "soak: ten minutes of clients, appended rows and database restarts, in the AddressSanitizer build"
    if [[ -d build-asan ]] &&
        (cd build-asan &&
            with_sanitizer_options ctest --output-on-failure --timeout 1800 -L soak) | tee build-asan.soak.log &&
        grep -q '100% tests passed' build-asan.soak.log; then
        outcomes+=("soak passed")
    else
        outcomes+=("soak FAILED (build-asan.soak.log)")
        failed=1
    fi

    step "Debian package: built, checked by lintian, installed into a clean root and served from"
    if deb=$(tools/package.sh "$root/build-package" | tail -1) &&
        tools/check-package.sh "$deb" "$root/build-package/orvet-socket-activate"; then
        outcomes+=("package installs and serves")
    else
        outcomes+=("package FAILED")
        failed=1
    fi
fi

finish
