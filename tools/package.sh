#!/usr/bin/env bash
# Builds the Debian package in a fresh folder and checks it with lintian.
# Prints the package's path as its last line.
#
# Usage: tools/package.sh [BUILD_DIR]   (default build-package; ORVET_JOBS=N for
# fewer build jobs than cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-$root/build-package}
jobs=${ORVET_JOBS:-$(nproc)}

rm -rf "$dir"
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DORVET_BUILD_TESTS=OFF -DORVET_BUILD_BENCH=OFF >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; exit 1; }
ninja -C "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log"; exit 1; }
(cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/orvet-opcserver_*.deb)

# Errors fail the build; warnings are shown.
lintian --fail-on error --suppress-tags-from-file "$root/packaging/debian/lintian-accepted" "$deb" >&2
echo "$deb"
