#!/bin/sh
# OPC UA endpoint benchmark: the same node-opcua client measures this server
# and a node-opcua server holding 1,000 variables in memory, changed as this
# server's values are, in the same run, under the same
# security policy and mode, and prints both and their ratios: read throughput
# and notification rate summed over the client processes (one client is its
# own limit well before this server is), notification latency, and the time to
# open a secure channel and activate a session (one client alone). Each figure
# is the min/median/max of the repetitions, the two servers taking turns.
# This server is either
#   fixture: the DA kit with 1,000 simulated items behind OpcUaEndpoint, their
#            values changed every sampling period; or
#   archive: the real orvet-opcserver in main mode on a generated SQLite archive
#            of 1,000 items with its writer appending a row per channel every
#            second (bench/e2e/run_e2e.sh --serve), so its values change once a
#            second whatever the sampling.
#   bench/opcua/run_bench.sh [seconds] [build dir] [client processes]
#                            [policy:mode, None:None] [repetitions, 5] [sampling ms, 100]
#                            [fixture|archive, fixture]
# e.g. bench/opcua/run_bench.sh 5 build 4 Basic256Sha256:SignAndEncrypt 5 10 archive
set -eu
seconds=${1:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$root/build}
clients=${3:-1}
security=${4:-None:None}
repetitions=${5:-5}
sampling=${6:-100}
target=${7:-fixture}
policy=${security%%:*}
mode=${security#*:}
client_dir=$root/tests/opcua/client
here=$root/bench/opcua
[ -d "$client_dir/node_modules/node-opcua" ] || (cd "$client_dir" && npm ci --no-audit --no-fund >/dev/null)
export NODE_PATH=$client_dir/node_modules
fixture=$build/tests/orvet-opcua-fixture
case $target in
  fixture) [ -x "$fixture" ] || { echo "build orvet-opcua-fixture first ($fixture)" >&2; exit 1; } ;;
  archive) ;;
  *) echo "the server is fixture or archive, not $target" >&2; exit 2 ;;
esac

work=$(mktemp -d)
ours_pid=
ref_pid=
cleanup() {
  kill $ours_pid $ref_pid 2>/dev/null || true
  # The archive server's script stops its server and writer first.
  wait $ours_pid $ref_pid 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Self-signed application certificates for the clients and the node-opcua
# server, as a plant's tool would make them; this server makes its own.
make_certificate() {  # name uri
  openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 30 -subj "/CN=$1" \
    -keyout "$work/$1-key.pem" -out "$work/$1.pem" \
    -addext "subjectAltName=URI:$2,DNS:localhost" -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment" \
    -addext "extendedKeyUsage=serverAuth,clientAuth" 2>/dev/null
}
client_security=
ours_security=
ref_security=
if [ "$policy" != None ]; then
  make_certificate bench-client urn:orvet:bench-client
  make_certificate bench-reference urn:orvet:bench-reference
  mkdir -p "$work/pki/trusted/certs"
  openssl x509 -in "$work/bench-client.pem" -outform DER -out "$work/pki/trusted/certs/bench-client.der"
  client_security="--policy $policy --mode $mode --cert $work/bench-client.pem --key $work/bench-client-key.pem
    --uri urn:orvet:bench-client --pki $work/client-pki"
  ours_security="--pki $work/pki --offer $policy:$mode,None:None --users anonymous"
  ref_security="--policy $policy --mode $mode --cert $work/bench-reference.pem --key $work/bench-reference-key.pem
    --uri urn:orvet:bench-reference --pki $work/reference-pki"
fi

if [ "$target" = fixture ]; then
  # shellcheck disable=SC2086  # the security arguments are words
  "$fixture" --databases 1 --points 10 --parameters 100 --serve-seconds 3600 --port 0 $ours_security \
    >"$work/ours.out" 2>"$work/ours.err" &
  ours_ready=READY
  ref_period=$sampling
else
  # Loopback offers every policy and None; the client's certificate is trusted in its PKI.
  mkdir -p "$work/pki/trusted/certs"
  "$root/bench/e2e/run_e2e.sh" --serve --tags 1000 --backend sqlite --build-dir "$build" \
    --work-dir "$work/archive" --pki "$work/pki" >"$work/ours.out" 2>"$work/ours.err" &
  ours_ready=SERVING
  # The same data: a change a second.
  ref_period=1000
fi
ours_pid=$!
ref_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# shellcheck disable=SC2086
node "$here/reference_server.js" --port $ref_port --variables 1000 --period "$ref_period" $ref_security \
  >"$work/ref.out" 2>"$work/ref.err" &
ref_pid=$!
# Making the archive and loading it takes the archive server a while.
for i in $(seq 1 1500); do
  grep -q "^$ours_ready" "$work/ours.out" 2>/dev/null && grep -q READY "$work/ref.out" 2>/dev/null && break
  sleep 0.2
done
ours_port=$(awk -v ready="$ours_ready" '$1 == ready {print $2}' "$work/ours.out")
[ -n "$ours_port" ] || { cat "$work/ours.err" >&2; exit 1; }
grep -q READY "$work/ref.out" || { cat "$work/ref.err" >&2; exit 1; }

# Runs N clients at once against one endpoint; one JSON line: the first
# client's report with the read throughput and notification rate of all.
measure() {  # endpoint output-name clients phases
  pids=""
  for i in $(seq 1 "$3"); do
    # shellcheck disable=SC2086
    node "$here/bench_client.js" --endpoint "$1" --seconds "$seconds" --sampling "$sampling" --phases "$4" \
      $client_security | grep "^{" | tail -n 1 >"$work/$2.$i" &
    pids="$pids $!"
  done
  for p in $pids; do wait "$p"; done
  node -e '
const fs = require("fs");
const reports = process.argv.slice(1).map((f) => JSON.parse(fs.readFileSync(f, "utf8") || "{\"error\":\"no report\"}"));
const first = reports.find((r) => r.error) || reports[0];
first.clients = reports.length;
const sum = (key) => reports.reduce((total, r) => total + (r[key] || 0), 0);
first.readValuesPerSecond = sum("readValuesPerSecond");
first.notificationsPerSecond = sum("notificationsPerSecond");
console.log(JSON.stringify(first));
' $(for i in $(seq 1 "$3"); do echo "$work/$2.$i"; done)
}

for r in $(seq 1 "$repetitions"); do
  for server in ours ref; do
    port=$ours_port
    [ $server = ours ] || port=$ref_port
    url="opc.tcp://127.0.0.1:$port"
    measure "$url" "$server" "$clients" read,notify >>"$work/$server.load"
    measure "$url" "$server" 1 connect >>"$work/$server.connect"
  done
  echo "repetition $r: this server $(tail -n 1 "$work/ours.load") $(tail -n 1 "$work/ours.connect")"
  echo "repetition $r: node-opcua   $(tail -n 1 "$work/ref.load") $(tail -n 1 "$work/ref.connect")"
done

node -e '
const fs = require("fs");
const [work, policy, mode, clients, sampling, target] = process.argv.slice(1);
const lines = (f) => fs.readFileSync(`${work}/${f}`, "utf8").trim().split("\n").map((l) => JSON.parse(l));
const runs = {};
for (const server of ["ours", "ref"]) {
  const load = lines(`${server}.load`), connect = lines(`${server}.connect`);
  const failed = load.concat(connect).find((r) => r.error);
  if (failed) { console.log(`${server} failed: ${failed.error}`); process.exit(1); }
  runs[server] = { load, connect };
}
const stats = (values) => {
  const s = values.slice().sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor((s.length - 1) / 2)], max: s[s.length - 1] };
};
const show = (s, digits) => `${s.min.toFixed(digits)}/${s.median.toFixed(digits)}/${s.max.toFixed(digits)}`;
const figure = (name, unit, pick, from, digits, lowerIsBetter) => {
  const ours = stats(runs.ours[from].flatMap(pick)), ref = stats(runs.ref[from].flatMap(pick));
  const ratio = lowerIsBetter ? ref.median / ours.median : ours.median / ref.median;
  console.log(`${name} (min/median/max, ${unit}): this server ${show(ours, digits)}, node-opcua ${show(ref, digits)}; ` +
              `${lowerIsBetter ? "speed-up" : "ratio"} of medians ${ratio.toFixed(2)}`);
};
console.log(`${policy} ${mode}, ${runs.ours.load.length} repetitions, ${clients} client processes, sampling ${sampling} ms, ` +
            (target === "archive" ? "this server on a SQLite archive written once a second" : "this server on simulated items"));
figure("read throughput, 1,000 values a request", "values/s", (r) => [r.readValuesPerSecond], "load", 0);
figure("notification rate", "changes/s", (r) => [r.notificationsPerSecond], "load", 0);
figure("notification latency median", "ms", (r) => [r.latencyMedianMs], "load", 1, true);
figure("notification latency p95", "ms", (r) => [r.latencyP95Ms], "load", 1, true);
figure("secure channel open", "ms", (r) => r.connectChannelMs, "connect", 1, true);
figure("session create + activate", "ms", (r) => r.connectSessionMs, "connect", 1, true);
figure("channel + session", "ms", (r) => r.connectChannelMs.map((c, i) => c + r.connectSessionMs[i]), "connect", 1, true);
' "$work" "$policy" "$mode" "$clients" "$sampling" "$target"
