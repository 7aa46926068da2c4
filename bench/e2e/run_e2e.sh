#!/usr/bin/env bash
# The whole server process, end to end: a generated telemetry archive on SQLite
# (WAL) or on a private PostgreSQL server, a writer appending one OZARHIV row
# per channel every second, the real orvet-opcserver in main mode on a free
# port, and node-opcua client processes subscribed to every item. Beside it, in
# the same run: the raw latest-row loop over ODBC on the same archive (the
# polling pass's baseline), and a node-opcua server holding as many variables,
# changed once a second, under the same clients.
#
# Usage: run_e2e.sh [options]
#   --tags LIST            items in all, e.g. 10000,100000 (default 10000)
#   --databases LIST       databases sharing them, e.g. 1,10 (default 1)
#   --backend LIST         sqlite, postgres or both (default sqlite,postgres)
#   --seconds S            measured seconds of each server (default 30)
#   --repetitions R        windows the measured time is cut into (default 5)
#   --warmup W             seconds after every item has a value, before measuring (default 10)
#   --clients K            client processes (default 0: one per 25,000 items)
#   --per-subscription N   items a subscription at most (default 5000)
#   --per-session N        items a session at most (default 15000)
#   --params-per-channel P parameters of each channel, each an item (default 1)
#   --rows-per-channel N   OZARHIV rows of each channel before the writer starts (default 60)
#   --no-reference         leave out the node-opcua reference server
#   --build-dir DIR        where the server and the bench programs were built (default build/)
#   --work-dir DIR         the run's files, kept (default: a temporary folder, removed)
#   --serve                only the server on the first --tags of the first --backend, with
#                          its writer, until stopped; prints "SERVING <port>" (for run_bench.sh)
#   --pki DIR              the server's PKI folder (default: pki/ in the run's folder)
#
# The measured time of each server is cut into R consecutive windows of one
# run; each figure is min/median/max over the windows (the pass and raw loop
# times over every pass that ended in them), and one table sums up every run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
client_dir=$root/tests/opcua/client

tags_list=10000
databases_list=1
backend_list=sqlite,postgres
seconds=30
repetitions=5
warmup=10
clients=0
per_subscription=5000
per_session=15000
params_per_channel=1
rows_per_channel=60
reference=1
build_dir=$root/build
work_dir=
serve=0
pki_dir=

die() { echo "run_e2e.sh: $*" >&2; exit 1; }
say() { echo "[$(date +%H:%M:%S)] $*"; }

whole() { [[ $2 =~ ^[0-9]+$ && $2 -gt 0 ]] || die "$1 wants a whole number above 0, not '$2'"; }

parse_arguments() {
    while (($#)); do
        case $1 in
            --tags) tags_list=${2:?}; shift 2 ;;
            --databases) databases_list=${2:?}; shift 2 ;;
            --backend) backend_list=${2:?}; shift 2 ;;
            --seconds) seconds=${2:?}; shift 2 ;;
            --repetitions) repetitions=${2:?}; shift 2 ;;
            --warmup) warmup=${2:?}; shift 2 ;;
            --clients) clients=${2:?}; shift 2 ;;
            --per-subscription) per_subscription=${2:?}; shift 2 ;;
            --per-session) per_session=${2:?}; shift 2 ;;
            --params-per-channel) params_per_channel=${2:?}; shift 2 ;;
            --rows-per-channel) rows_per_channel=${2:?}; shift 2 ;;
            --no-reference) reference=0; shift ;;
            --build-dir) build_dir=${2:?}; shift 2 ;;
            --work-dir) work_dir=${2:?}; shift 2 ;;
            --serve) serve=1; shift ;;
            --pki) pki_dir=${2:?}; shift 2 ;;
            -h | --help) sed -n '2,30p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
            *) die "unknown argument: $1 (see --help)" ;;
        esac
    done
    local value
    for value in ${tags_list//,/ }; do whole --tags "$value"; done
    for value in ${databases_list//,/ }; do whole --databases "$value"; done
    for value in ${backend_list//,/ }; do [[ $value == sqlite || $value == postgres ]] || die "--backend: sqlite or postgres"; done
    whole --seconds "$seconds"
    whole --repetitions "$repetitions"
    whole --per-subscription "$per_subscription"
    whole --per-session "$per_session"
    whole --params-per-channel "$params_per_channel"
    whole --rows-per-channel "$rows_per_channel"
    [[ $warmup =~ ^[0-9]+$ ]] || die "--warmup wants a whole number"
    [[ $clients =~ ^[0-9]+$ ]] || die "--clients wants a whole number"
    ((per_session >= per_subscription)) || die "--per-session must hold at least one subscription"
    build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || die "no build folder at $build_dir"
}

check_tools() {
    local program
    for program in orvet-opcserver orvet-config bench/e2e_writer bench/e2e_raw_loop bench/e2e_postgres; do
        [[ -x $build_dir/$program ]] ||
            die "build it first: ninja -C $build_dir orvet-opcserver orvet-config e2e_writer e2e_raw_loop e2e_postgres"
    done
    command -v node >/dev/null || die "node is needed for the clients"
    command -v sqlite3 >/dev/null || die "sqlite3 is needed to make the SQLite archives"
    command -v python3 >/dev/null || die "python3 is needed to find free ports"
    [[ -d $client_dir/node_modules/node-opcua ]] || (cd "$client_dir" && npm ci --no-audit --no-fund >/dev/null)
    export NODE_PATH=$client_dir/node_modules
}

# ---- processes -------------------------------------------------------------

started=()  # every process this run started, by id

started_process() { started+=("$1"); }

# Once waited for, an id may be another process's: it is not signalled again.
forget_process() {
    local kept=() pid
    for pid in "${started[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
    started=("${kept[@]}")
}

# Asks a process to end, and kills it when it has not within `limit` seconds.
stop_process() {  # pid [limit]
    local pid=$1 limit=${2:-30} tries
    forget_process "$pid"
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for ((tries = 0; tries < limit * 10; ++tries)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

clean_up() {
    local pid
    for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do stop_process "$pid" 10; done
    [[ -n ${pg_input_fd:-} ]] && exec {pg_input_fd}>&- || true
    if ((remove_work)); then rm -rf "$work_dir"; fi
}

# Waits up to `limit` seconds for a line matching `pattern` in `file`, while
# the process `pid` lives; fails with what it wrote otherwise.
wait_for_line() {  # file pattern pid limit what
    local file=$1 pattern=$2 pid=$3 limit=$4 what=$5 tries
    for ((tries = 0; tries < limit * 10; ++tries)); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    tail -n 20 "$file" "${file%.out}.err" 2>/dev/null >&2 || true
    die "$what: no '$pattern' within ${limit}s"
}

# A sleep that a stop signal cuts short (a foreground sleep holds the trap off).
pause() {  # seconds
    sleep "$1" &
    local sleeper=$!
    started_process "$sleeper"
    wait "$sleeper" || true
    forget_process "$sleeper"
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

now_ms() { date +%s%3N; }

# ---- the archive -------------------------------------------------------------

# The catalogue (points of ten channels, one kind of `params_per_channel`
# parameters) and `rows_per_channel` OZARHIV rows a channel, a minute apart up
# to a minute ago, local time; standard SQL but for the time arithmetic.
archive_sql() {  # backend channels
    local backend=$1 channels=$2 base minus
    base=$(date -d '-1 minute' '+%Y-%m-%d %H:%M:%S')
    if [[ $backend == sqlite ]]; then
        minus="datetime('$base', '-' || r.j || ' minutes')"
    else
        minus="TIMESTAMP '$base' - r.j * INTERVAL '1 minute'"
    fi
    local params="'Давление'"
    ((params_per_channel == 1)) || params="'Параметр ' || p.k"
    cat <<EOF
CREATE INDEX CHANNAMES_POINT ON CHANNAMES (ID_POINT);
CREATE INDEX CHANKINDS_KIND ON CHANKINDS (ID_CHANKIDS);
INSERT INTO CHANKINDS (ID_CHANKIDS, NAME)
WITH RECURSIVE p(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM p WHERE k < $params_per_channel)
SELECT 1, $params FROM p;
INSERT INTO POINTNAMES (ID_POINT, NAME)
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $(((channels + 9) / 10)))
SELECT i, 'Точка ' || i FROM n;
INSERT INTO CHANNAMES (ID_CHAN, ID_POINT, CHANKIND, CHANNAME)
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < $((channels - 1)))
SELECT 1 + c.i % 10, 1 + c.i / 10, 1, 'Линия ' || (1 + c.i % 10) FROM c;
INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL)
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < $((channels - 1))),
r(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM r WHERE j < $((rows_per_channel - 1)))
SELECT 1 + c.i / 10, 1 + c.i % 10, $minus, c.i + r.j / 1000.0 FROM c, r;
ANALYZE;
EOF
}

# The node ids of every item of a database, in the server's item ID form.
item_ids() {  # database channels
    awk -v db="$1" -v channels="$2" -v params="$params_per_channel" 'BEGIN {
        for (c = 0; c < channels; ++c)
            for (k = 1; k <= params; ++k)
                printf "ns=1;s=%s.Точка %d.%s Линия %d.VAL\n", db, 1 + int(c / 10),
                       params == 1 ? "Давление" : "Параметр " k, 1 + c % 10
    }'
}

make_sqlite_archives() {  # dir databases channels
    local dir=$1 databases=$2 channels=$3 d
    archive_sql sqlite "$channels" >"$dir/archive.sql"
    for ((d = 1; d <= databases; ++d)); do
        # WAL: the writer appends while the server reads.
        { cat "$root/fixtures/telemetry_schema.sql" "$dir/archive.sql"; echo "PRAGMA journal_mode=WAL;"; } |
            sqlite3 -bail "$dir/bench$d.db" >/dev/null
        cat >>"$dir/odbc/odbc.ini" <<EOF
[Bench$d]
Driver=SQLite3 e2e
Database=$dir/bench$d.db
Timeout=5000
NoCreat=1
EOF
        printf 'Bench%d\t\t\n' "$d" >>"$dir/sources"
    done
}

pg_input_fd=

make_postgres_archives() {  # dir databases channels
    local dir=$1 databases=$2 channels=$3 d names=
    archive_sql postgres "$channels" >"$dir/archive.sql"
    for ((d = 1; d <= databases; ++d)); do names+=${names:+,}bench$d; done
    # The helper ends when this script's end closes its input, however it ends.
    mkfifo "$dir/postgres.in"
    "$build_dir/bench/e2e_postgres" --databases "$names" --sql "$dir/archive.sql" \
        <"$dir/postgres.in" >"$dir/postgres.out" 2>"$dir/postgres.err" &
    pg_pid=$!
    started_process "$pg_pid"
    exec {pg_input_fd}>"$dir/postgres.in"
    wait_for_line "$dir/postgres.out" '^READY' "$pg_pid" 900 "PostgreSQL"
    local ready port login password
    read -r ready port login password <"$dir/postgres.out"
    for ((d = 1; d <= databases; ++d)); do
        cat >>"$dir/odbc/odbc.ini" <<EOF
[Bench$d]
Driver=PostgreSQL e2e
Servername=127.0.0.1
Port=$port
Database=bench$d
SSLmode=disable
EOF
        printf 'Bench%d\t%s\t%s\n' "$d" "$login" "$password" >>"$dir/sources"
    done
}

stop_postgres() {
    [[ -n ${pg_pid:-} ]] || return 0
    exec {pg_input_fd}>&-
    pg_input_fd=
    stop_process "$pg_pid" 60
    pg_pid=
}

write_odbc_drivers() {  # dir
    mkdir -p "$1/odbc"
    cat >"$1/odbc/odbcinst.ini" <<EOF
[SQLite3 e2e]
Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
[PostgreSQL e2e]
Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
EOF
    : >"$1/odbc/odbc.ini"
    : >"$1/sources"
    chmod 600 "$1/sources"
}

use_environment() {  # dir
    export ODBCSYSINI=$1/odbc ODBCINI=$1/odbc/odbc.ini ORVET_REGISTRY_FILE=$1/registry.txt LC_ALL=C.UTF-8
}

# The server registered from the run's folder, so that its Orvet.cfg is there;
# the databases added by the configuration tool, passwords on its input.
configure_server() {  # dir
    local dir=$1 dsn login password
    mkdir -p "$dir/bin"
    ln -sfn "$build_dir/orvet-opcserver" "$dir/bin/orvet-opcserver"
    "$dir/bin/orvet-opcserver" /RegServer >"$dir/register.log" 2>&1 || { cat "$dir/register.log" >&2; die "registration failed"; }
    while IFS=$'\t' read -r dsn login password; do
        printf '%s\n' "$password" |
            "$build_dir/orvet-config" --file "$dir/bin/Orvet.cfg" add "$dsn" ${login:+--login "$login"} \
                >>"$dir/config.log" 2>&1 || { cat "$dir/config.log" >&2; die "orvet-config could not add $dsn"; }
    done <"$dir/sources"
}

# ---- a measured server -------------------------------------------------------

# Starts the clients on the ids file, waits until they have subscribed and
# every accepted item has a value, warms up, and measures; writes the windows
# to meta.json's fields through the caller.
measure_clients() {  # dir endpoint items
    local dir=$1 endpoint=$2 items=$3 k=$clients i from count pids=() limit
    ((k > 0)) || k=$(((items + 24999) / 25000))
    local slice=$(((items + k - 1) / k))
    for ((i = 0; i < k; ++i)); do
        from=$((i * slice))
        count=$((items - from < slice ? items - from : slice))
        ((count > 0)) || break
        node "$here/e2e_client.js" --endpoint "$endpoint" --ids "$dir/ids" --from "$from" --count "$count" \
            --out "$dir/client-$i.json" --per-subscription "$per_subscription" --per-session "$per_session" \
            >"$dir/client-$i.out" 2>"$dir/client-$i.err" &
        pids+=($!)
        started_process "$!"
    done
    # Subscribing 100,000 items can take minutes on a slow server.
    limit=$((120 + items / 100))
    for i in "${!pids[@]}"; do wait_for_line "$dir/client-$i.out" '^SUBSCRIBED' "${pids[$i]}" "$limit" "client $i"; done
    say "subscribed: $(cat "$dir"/client-*.out | awk '/^SUBSCRIBED/ { a += $2; n += $3 } END { print a " of " n " items accepted" }')"
    local tries seen
    for ((tries = 0; tries < 1200; ++tries)); do
        seen=$(cat "$dir"/client-*.out | grep -c '^ALLSEEN' || true)
        ((seen == ${#pids[@]})) && break
        sleep 0.1
    done
    ((seen == ${#pids[@]})) || say "after 120 s, some accepted items still have no value; measuring anyway"
    pause "$warmup"
    local begun
    begun=$(now_ms)
    pause "$seconds"
    echo "$begun $(now_ms)" >"$dir/window"
    for i in "${!pids[@]}"; do stop_process "${pids[$i]}" 60; done
}

# Runs the server (pid) under the monitor and the clients; the server already
# started with its output in DIR/server.err.
measure_server() {  # dir endpoint pid items databases
    local dir=$1 endpoint=$2 pid=$3 items=$4 databases=$5 monitor
    node "$here/e2e_monitor.js" --endpoint "$endpoint" --pid "$pid" --out "$dir/monitor.jsonl" \
        --databases "$databases" --clock-ticks "$(getconf CLK_TCK)" >"$dir/monitor.out" 2>"$dir/monitor.err" &
    monitor=$!
    started_process "$monitor"
    wait_for_line "$dir/monitor.out" '^READY' "$monitor" 900 "the server at $endpoint"
    measure_clients "$dir" "$endpoint" "$items"
    stop_process "$monitor" 20
}

port=
server=

# Starts `launch PORT` on a free port, and another while the port turns out to
# have been taken since it was free; sets port and server (its pid). The
# launched process writes to file: ready_pattern once it serves,
# taken_pattern when its port was taken.
start_on_free_port() {  # launch file ready_pattern taken_pattern limit
    local launch=$1 file=$2 ready=$3 taken=$4 limit=$5 attempt tries
    for ((attempt = 0; attempt < 5; ++attempt)); do
        port=$(free_port)
        "$launch" "$port"
        server=$!
        started_process "$server"
        for ((tries = 0; tries < limit * 10; ++tries)); do
            grep -q -- "$ready" "$file" && return 0
            grep -q -- "$taken" "$file" && break
            kill -0 "$server" 2>/dev/null || break
            sleep 0.1
        done
        stop_process "$server" 20
        grep -q -- "$taken" "$file" || break
    done
    tail -n 20 "$file" >&2
    die "the server did not start (see above)"
}

# This product's server, from the run's folder (dir), on the port given.
launch_product() {
    printf 'key\tOrvet.OpcUa\nvalue\tOrvet.OpcUa\tEndpoint\tsz\topc.tcp://127.0.0.1:%s\n' "$1" >>"$ORVET_REGISTRY_FILE"
    printf 'value\tOrvet.OpcUa\tPkiFolder\tsz\t%s\n' "${pki_dir:-$dir/pki}" >>"$ORVET_REGISTRY_FILE"
    "$dir/bin/orvet-opcserver" 2>"$dir/server.err" &
}

launch_reference() {
    node "$root/bench/opcua/reference_server.js" --port "$1" --variables "$tags" --period 1000 \
        >"$dir/server.out" 2>&1 &
}

# The product's archive, configuration and writer, in the run's folder (sets
# dir, names, writer).
prepare_product() {  # backend tags databases
    local backend=$1 tags=$2 databases=$3
    dir=$work_dir/$backend-$tags-x$databases
    ((tags % (databases * params_per_channel) == 0)) ||
        die "$tags items do not split into $databases databases of whole channels"
    local channels=$((tags / databases / params_per_channel)) d
    mkdir -p "$dir"
    say "$backend, $databases x $((tags / databases)) items: making the archive"
    write_odbc_drivers "$dir"
    if [[ $backend == sqlite ]]; then make_sqlite_archives "$dir" "$databases" "$channels"; else
        make_postgres_archives "$dir" "$databases" "$channels"; fi
    use_environment "$dir"
    configure_server "$dir"
    names=
    : >"$dir/ids"
    for ((d = 1; d <= databases; ++d)); do
        item_ids "Bench$d" "$channels" >>"$dir/ids"
        names+=${names:+,}Bench$d
    done
    "$build_dir/bench/e2e_writer" --sources "$dir/sources" >"$dir/writer.out" 2>"$dir/writer.err" &
    writer=$!
    started_process "$writer"
    wait_for_line "$dir/writer.out" '^READY' "$writer" 120 "the writer"
}

start_product() {
    start_on_free_port launch_product "$dir/server.err" 'main mode' 'endpoint not started' 900
    say "server: $(grep -m1 'main mode' "$dir/server.err" || true)"
}

# The product: writer, raw loop, then the server in main mode on a free port.
run_product() {  # backend tags databases
    local dir names writer
    prepare_product "$@"
    say "raw latest-row loop, once a second for ${seconds}s, the writer writing"
    "$build_dir/bench/e2e_raw_loop" --sources "$dir/sources" --seconds "$seconds" >"$dir/raw.json" 2>"$dir/raw.err" ||
        { cat "$dir/raw.err" >&2; die "the raw loop failed"; }
    start_product
    measure_server "$dir" "opc.tcp://127.0.0.1:$port" "$server" "$2" "$names"
    stop_process "$server" 30
    stop_process "$writer" 30
    [[ $1 == postgres ]] && stop_postgres
    write_meta "$dir" "orvet-opcserver" "$1" "$3" "$2"
}

# For other benches: the product's server on an archive with its writer, kept
# in main mode by the monitor's session, until this script is stopped; prints
# "SERVING <port>" once it serves.
serve_product() {  # backend tags
    local dir names writer monitor
    prepare_product "$1" "$2" 1
    start_product
    node "$here/e2e_monitor.js" --endpoint "opc.tcp://127.0.0.1:$port" --pid "$server" --out "$dir/monitor.jsonl" \
        --databases "$names" --clock-ticks "$(getconf CLK_TCK)" >"$dir/monitor.out" 2>"$dir/monitor.err" &
    monitor=$!
    started_process "$monitor"
    wait_for_line "$dir/monitor.out" '^READY' "$monitor" 900 "the server"
    echo "SERVING $port"
    wait "$server" || true
    die "the server ended (see $dir/server.err)"
}

# The node-opcua server of as many variables, each changed once a second.
run_reference() {  # tags
    local tags=$1 dir=$work_dir/reference-$tags i
    mkdir -p "$dir"
    say "node-opcua reference server, $tags variables"
    for ((i = 0; i < tags; ++i)); do echo "ns=1;s=v$i"; done >"$dir/ids"
    start_on_free_port launch_reference "$dir/server.out" '^READY' 'EADDRINUSE' 600
    measure_server "$dir" "opc.tcp://127.0.0.1:$port" "$server" "$tags" ""
    stop_process "$server" 30
    write_meta "$dir" "node-opcua" "memory" 1 "$tags"
}

write_meta() {  # dir server backend databases tags
    local begun ended
    read -r begun ended <"$1/window"
    printf '{"server":"%s","backend":"%s","databases":%d,"tags":%d,"begunMs":%s,"endedMs":%s,"repetitions":%d}\n' \
        "$2" "$3" "$4" "$5" "$begun" "$ended" "$repetitions" >"$1/meta.json"
    node "$here/e2e_summary.js" "$1"
}

main() {
    parse_arguments "$@"
    check_tools
    remove_work=0
    if [[ -z $work_dir ]]; then
        work_dir=$(mktemp -d /tmp/orvet-e2e.XXXXXX)
        remove_work=1
    fi
    mkdir -p "$work_dir"
    work_dir=$(cd "$work_dir" && pwd)
    trap clean_up EXIT
    trap 'exit 130' INT TERM
    if ((serve)); then
        serve_product "${backend_list%%,*}" "${tags_list%%,*}"
    fi
    local tags databases backend runs=()
    for tags in ${tags_list//,/ }; do
        for databases in ${databases_list//,/ }; do
            for backend in ${backend_list//,/ }; do
                run_product "$backend" "$tags" "$databases"
                runs+=("$work_dir/$backend-$tags-x$databases")
            done
        done
        if ((reference)); then
            run_reference "$tags"
            runs+=("$work_dir/reference-$tags")
        fi
    done
    echo
    node "$here/e2e_summary.js" --table "${runs[@]}"
    ((remove_work)) || echo "The run's files are in $work_dir."
}

# On one line, so that bash has read all of it before it runs: the script can
# be edited while a run goes on.
main "$@"; exit
