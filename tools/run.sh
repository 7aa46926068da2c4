#!/usr/bin/env bash
# The run command: installs what is missing, builds the server, prepares the
# demo telemetry database with its data source and Orvet.cfg, registers the
# server and runs it in main mode on the demo configuration while a writer
# keeps appending rows; a short OPC UA client shows the values changing, and
# the server ends by itself after that client has gone.
#
# Usage: tools/run.sh [arguments for tools/demo/run-demo.sh]
#   tools/run.sh --firebird: the same demo database as a Firebird file
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build orvet-opcserver orvet-make-config orvet-firebird-odbc
# The client's packages at the versions the lock file pins; only when missing
# or older than the lock file, so a run does not pull them from under others.
client=tests/opcua/client
if [[ ! -f $client/node_modules/.package-lock.json || $client/package-lock.json -nt $client/node_modules/.package-lock.json ]]; then
    (cd "$client" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec tools/demo/run-demo.sh --build-dir build "$@"
