#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address sanitizer) and runs each for a
# bounded time from its seed corpus. New inputs go to a scratch corpus in the
# build folder, so the seeds in fuzz/corpus/ stay as committed; a crash leaves
# its input in BUILD_DIR/artifacts/ and fails the run.
#
# Usage: run-fuzz.sh [--seconds N] [--build-dir DIR] [TARGET...]
#   --seconds    time per target (default 60); as many run at once as there are cores
#   --build-dir  clang build folder (default build-fuzz/)
#   TARGET       e.g. config_reader_fuzz; default every *_fuzz target of fuzz/
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=60
build_dir=$root/build-fuzz
targets=()

die() { echo "run-fuzz.sh: $*" >&2; exit 1; }

while (($#)); do
    case $1 in
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        --build-dir) build_dir=${2:?--build-dir needs a folder}; shift 2 ;;
        -h | --help) sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) die "unknown option: $1" ;;
        *) targets+=("$1"); shift ;;
    esac
done
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || die "--seconds must be a whole number above 0"
command -v clang++ >/dev/null || die "clang++ is not installed"

if ((${#targets[@]} == 0)); then
    for source in "$root"/fuzz/*_fuzz.cpp; do
        [[ -e $source ]] && targets+=("$(basename "$source" .cpp)")
    done
fi
((${#targets[@]})) || die "no fuzz targets in $root/fuzz"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVET_SANITIZE=address \
    -DORVET_BUILD_FUZZ=ON -DORVET_BUILD_TESTS=OFF -DORVET_BUILD_BENCH=OFF -DORVET_BUILD_UI=OFF >/dev/null
ninja -C "$build_dir" "${targets[@]}"

mkdir -p "$build_dir/artifacts"

# run_target NAME: one target for the set time; its log and any crash input
# stay in the build folder.
run_target() {
    local target=$1
    local seeds=$root/fuzz/corpus/${target%_fuzz}
    local scratch=$build_dir/corpus/${target%_fuzz}
    mkdir -p "$seeds" "$scratch"
    # -timeout and -rss_limit_mb make a hang or a runaway allocation a failure.
    "$build_dir/fuzz/$target" "$scratch" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -artifact_prefix="$build_dir/artifacts/$target-" -print_final_stats=1 2>"$build_dir/$target.log"
}

# The targets run side by side, one a core, and report in their own order.
slots=$(nproc)
declare -A pid_of
for target in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
    echo "== $target for ${seconds}s"
    run_target "$target" &
    pid_of[$target]=$!
done
status=0
for target in "${targets[@]}"; do
    if ! wait "${pid_of[$target]}"; then
        echo "$target FAILED; see $build_dir/$target.log and $build_dir/artifacts/" >&2
        tail -n 30 "$build_dir/$target.log" >&2
        status=1
    else
        echo "$target: $(grep -E '^Done' "$build_dir/$target.log" || true)"
    fi
done
exit $status
