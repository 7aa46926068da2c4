#!/bin/sh
# OPC UA history benchmark: the same client (node-opcua's, or ours in C++ for
# the secured runs) reads the same 100,000 archive samples from this server (in
# the bench process, over SQLite) and from a node-opcua server holding them in
# memory, in the same run, beside a raw ODBC fetch of the rows; prints the
# figures and their ratios.
#   bench/opcua/run_history_bench.sh [build dir, Release]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
client_dir=$root/tests/opcua/client
[ -d "$client_dir/node_modules/node-opcua" ] || (cd "$client_dir" && npm ci --no-audit --no-fund >/dev/null)
bench=$build/bench/opcua_history_bench
[ -x "$bench" ] || { echo "build opcua_history_bench first ($bench)" >&2; exit 1; }
exec "$bench" --benchmark_color=false
