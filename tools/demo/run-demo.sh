#!/usr/bin/env bash
# The demo: a SQLite telemetry database with its ODBC data source, an Orvet.cfg
# naming it, the server registered in a demo-local registry file, a writer that
# keeps appending current and archive rows, and then the server in main mode,
# started by the first client's connection (socket activation, as the systemd
# units do it), with a short OPC UA client that prints the live values.
#
# Usage: run-demo.sh [--build-dir DIR] [--demo-dir DIR] [--days N] [--interval S]
#                    [--port N] [--watch S] [--firebird] [--no-server] [--stop]
#   --build-dir  where orvet-opcserver and orvet-make-config were built (default build/)
#   --demo-dir   the demo's folder, made anew (default demo/run/)
#   --days       days of archive history to generate (default 3)
#   --interval   seconds between the writer's rows (default 5)
#   --port       the OPC UA port on 127.0.0.1 (default 4840)
#   --watch      seconds the client watches the values (default 30)
#   --firebird   the demo database as a Firebird file through our Firebird ODBC
#                driver (embedded engine), instead of SQLite
#   --no-server  prepare everything and start the writer, but not the server
#   --stop       stop the writer of a demo started with --no-server
#
# Everything the demo needs from the environment is in DEMO_DIR/env.sh, so
# another shell can `source demo/run/env.sh` and run the server or isql by hand;
# the demo's registry gives the server the same port.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

build_dir=$root/build
demo_dir=$root/demo/run
days=3
interval=5
port=4840
watch_seconds=30
start_server=1
stop_only=0
firebird=0

die() { echo "run-demo.sh: $*" >&2; exit 1; }

parse_arguments() {
    while (($#)); do
        case $1 in
            --build-dir) build_dir=${2:?--build-dir needs a folder}; shift 2 ;;
            --demo-dir) demo_dir=${2:?--demo-dir needs a folder}; shift 2 ;;
            --days) days=${2:?--days needs a number}; shift 2 ;;
            --interval) interval=${2:?--interval needs a number}; shift 2 ;;
            --port) port=${2:?--port needs a number}; shift 2 ;;
            --watch) watch_seconds=${2:?--watch needs a number}; shift 2 ;;
            --firebird) firebird=1; shift ;;
            --no-server) start_server=0; shift ;;
            --stop) stop_only=1; shift ;;
            -h | --help) sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
            *) die "unknown argument: $1 (see --help)" ;;
        esac
    done
    [[ $days =~ ^[0-9]+$ ]] || die "--days must be a whole number"
    [[ $interval =~ ^[0-9]+$ && $interval -gt 0 ]] || die "--interval must be a whole number above 0"
    [[ $port =~ ^[0-9]+$ && $port -gt 0 && $port -lt 65536 ]] || die "--port must be a port number"
    [[ $watch_seconds =~ ^[0-9]+$ && $watch_seconds -gt 0 ]] || die "--watch must be a whole number above 0"
    if ((!stop_only)); then
        build_dir=$(cd "$build_dir" 2>/dev/null && pwd) || die "no build folder at $build_dir"
    fi
    mkdir -p "$(dirname "$demo_dir")"
    demo_dir=$(cd "$(dirname "$demo_dir")" && pwd)/$(basename "$demo_dir")
}

# The writer of an earlier run, known by the process id it left behind.
stop_writer() {
    local pid_file=$demo_dir/writer.pid
    [[ -f $pid_file ]] || return 0
    local pid
    pid=$(<"$pid_file")
    if [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
        grep -q demo-writer "/proc/$pid/cmdline" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
    fi
    rm -f "$pid_file"
}

find_sqlite_driver() {
    local candidate
    for candidate in /usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so /usr/lib/*/odbc/libsqlite3odbc.so \
        /usr/lib/odbc/libsqlite3odbc.so /usr/local/lib/libsqlite3odbc.so; do
        [[ -f $candidate ]] && { echo "$candidate"; return 0; }
    done
    die "the SQLite ODBC driver (libsqliteodbc) is not installed"
}

demo_driver="SQLite3 (Firebird-compatible demo)"

write_odbc_ini() {
    mkdir -p "$demo_dir/odbc"
    if ((firebird)); then
        local library=$build_dir/liborvet-firebird-odbc.so
        [[ -f $library ]] || die "build the Firebird driver first (no $library)"
        cat >"$demo_dir/odbc/odbcinst.ini" <<EOF
[Orvet Firebird]
Description=Orvet Firebird ODBC driver (libfbclient)
Driver=$library
EOF
        cat >"$demo_dir/odbc/odbc.ini" <<EOF
[OrvetDemo]
Description=Orvet demo telemetry database (Firebird)
Driver=Orvet Firebird
Database=$demo_dir/telemetry.fdb
Charset=WIN1251
EOF
        return
    fi
    local driver
    driver=$(find_sqlite_driver)
    # The driver manager lists a data source with its driver's name, and the
    # configuration dialog offers only Firebird data sources: hence the name.
    cat >"$demo_dir/odbc/odbcinst.ini" <<EOF
[$demo_driver]
Description=SQLite3 ODBC driver for the Orvet demo
Driver=$driver
Setup=$driver
EOF
    cat >"$demo_dir/odbc/odbc.ini" <<EOF
[OrvetDemo]
Description=Orvet demo telemetry database
Driver=$demo_driver
Database=$demo_dir/telemetry.db
Timeout=5000
NoCreat=1
EOF
}

# The Firebird engine's root for the demo: the packaged plugins and messages,
# copies of the character-set files (the engine finds none through links), and
# Classic mode, so the writer and the server share the database file.
make_firebird_root() {
    local home=/usr/lib/x86_64-linux-gnu/firebird/3.0 root=$demo_dir/firebird-root name
    [[ -d $home/plugins ]] || die "Firebird 3 is not installed (tools/install-deps.sh installs it)"
    mkdir -p "$root/intl" "$demo_dir/firebird-lock"
    for name in plugins lib UDF firebird.msg plugins.conf; do ln -sfn "$home/$name" "$root/$name"; done
    cp -L "$home"/intl/* "$root/intl/"
    echo "ServerMode = Classic" >"$root/firebird.conf"
}

write_env() {
    cat >"$demo_dir/env.sh" <<EOF
# The demo's environment: its ODBC data sources, its registry, a UTF-8 locale
# for the database texts (the demo database holds UTF-8).
export ODBCSYSINI='$demo_dir/odbc'
export ODBCINI='$demo_dir/odbc/odbc.ini'
export ORVET_REGISTRY_FILE='$demo_dir/registry.txt'
export LC_ALL=C.UTF-8
EOF
    if ((firebird)); then
        cat >>"$demo_dir/env.sh" <<EOF
# The embedded Firebird engine: its root (Classic mode) and lock files.
export FIREBIRD='$demo_dir/firebird-root'
export FIREBIRD_LOCK='$demo_dir/firebird-lock'
EOF
    fi
    # shellcheck source=/dev/null
    source "$demo_dir/env.sh"
}

install_server() {
    [[ -x $build_dir/orvet-opcserver ]] || die "build orvet-opcserver first (no $build_dir/orvet-opcserver)"
    [[ -x $build_dir/orvet-make-config ]] || die "build orvet-make-config first (no $build_dir/orvet-make-config)"
    mkdir -p "$demo_dir/bin"
    # A copy, so that the demo's folder holds the registered executable and its
    # Orvet.cfg together.
    cp "$build_dir/orvet-opcserver" "$demo_dir/bin/orvet-opcserver"
    # The help file lives beside the executable.
    [[ -f $build_dir/Orvet.html ]] && cp "$build_dir/Orvet.html" "$demo_dir/bin/"
    # The embedded engine takes the login as it is given: the tables' owner.
    local login=
    ((firebird)) && login=SYSDBA
    printf 'OrvetDemo\t%s\t\n' "$login" | "$build_dir/orvet-make-config" "$demo_dir/bin/Orvet.cfg"
}

register_server() {
    "$demo_dir/bin/orvet-opcserver" /RegServer ||
        die "registration failed (see the messages above)"
}

endpoint_url() { echo "opc.tcp://127.0.0.1:$port"; }

# The server's listening address is a value under its AppID. Set after the
# registration, which makes that entry anew; one record line of the store's
# text format (platform/registry.cpp), appended.
set_endpoint_address() {
    printf 'value\tAppID\\{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}\tOpcUaEndpoint\tsz\t%s\n' "$(endpoint_url)" \
        >>"$ORVET_REGISTRY_FILE"
}

start_writer() {
    if ((firebird)); then
        nohup "$here/demo-writer-fdb.sh" "$demo_dir/telemetry.fdb" "$interval" >"$demo_dir/writer.log" 2>&1 &
    else
        nohup "$here/demo-writer.sh" "$demo_dir/telemetry.db" "$interval" >"$demo_dir/writer.log" 2>&1 &
    fi
    echo $! >"$demo_dir/writer.pid"
}

prepare_demo() {
    stop_writer
    rm -rf "$demo_dir"
    mkdir -p "$demo_dir"
    "$here/make-demo-db.sh" "$demo_dir/telemetry.db" "$days"
    write_odbc_ini
    write_env
    if ((firebird)); then
        make_firebird_root
        "$here/make-demo-fdb.sh" "$demo_dir/telemetry.db" "$demo_dir/telemetry.fdb"
    fi
    install_server
    register_server
    set_endpoint_address
    start_writer
    echo "Demo ready in $demo_dir: data source OrvetDemo, writer every ${interval}s (pid $(<"$demo_dir/writer.pid"))."
}

server_pid=

stop_server() {
    [[ -n $server_pid ]] || return 0
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
}

# Whatever way the run ends (also Ctrl-C, where the watcher has closed its
# session on the same signal), nothing of it stays behind.
clean_up() {
    stop_server
    stop_writer
}

interrupted() {
    echo
    echo "Stopping the demo."
    exit 130
}

# The server waits behind its socket and starts on the first connection, the
# way a client's connection starts it under systemd; so it cannot end by its
# 5-second check before the watcher is there.
start_activated_server() {
    command -v systemd-socket-activate >/dev/null ||
        die "systemd-socket-activate is missing (Debian package systemd; tools/install-deps.sh installs it)"
    : >"$demo_dir/server.log"
    systemd-socket-activate -l "127.0.0.1:$port" \
        -E ODBCINI -E ODBCSYSINI -E ORVET_REGISTRY_FILE -E LC_ALL -E PATH -E HOME ${TZ:+-E TZ} \
        ${FIREBIRD:+-E FIREBIRD -E FIREBIRD_LOCK} \
        "$demo_dir/bin/orvet-opcserver" 2>>"$demo_dir/server.log" &
    server_pid=$!
    local tries
    for ((tries = 0; tries < 50; ++tries)); do
        grep -q '^Listening on' "$demo_dir/server.log" && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$demo_dir/server.log" >&2
    stop_server
    die "could not listen on 127.0.0.1:$port (in use? choose another with --port)"
}

watch_values() {
    echo "Watching the live values at $(endpoint_url) for ${watch_seconds}s (Ctrl-C ends the demo):"
    # The watcher's own failure is reported; the demo still winds down.
    node "$root/tests/opcua/client/watch_values.js" "$(endpoint_url)" "$watch_seconds" ||
        echo "run-demo.sh: the client ended with an error" >&2
}

# Main mode ends at its first 5-second check without a client.
wait_for_server_end() {
    local tries
    for ((tries = 0; tries < 150; ++tries)); do
        if ! kill -0 "$server_pid" 2>/dev/null; then
            wait "$server_pid" 2>/dev/null || true
            server_pid=
            echo "The server ended by itself after its last client."
            return 0
        fi
        sleep 0.1
    done
    echo "run-demo.sh: the server still ran 15 s after its last client; stopping it" >&2
    stop_server
}

run_server() {
    command -v node >/dev/null || die "node is needed for the client (tools/install-deps.sh installs it)"
    [[ -d $root/tests/opcua/client/node_modules/node-opcua ]] ||
        die "the client's packages are missing: (cd tests/opcua/client && npm ci)"
    trap clean_up EXIT
    trap interrupted INT TERM
    start_activated_server
    watch_values
    wait_for_server_end
    # What the server had to say (e.g. about a database it could not open).
    grep -v '^Listening on\|^Communication attempt\|^Execing' "$demo_dir/server.log" >&2 || true
}

main() {
    parse_arguments "$@"
    if ((stop_only)); then
        stop_writer
        exit 0
    fi
    prepare_demo
    if ((start_server)); then
        run_server
    else
        echo "Server not started. Run it with: source $demo_dir/env.sh && $demo_dir/bin/orvet-opcserver"
        echo "It listens on $(endpoint_url) and ends 5 s after its last client."
        echo "Stop the writer with: $here/run-demo.sh --demo-dir $demo_dir --stop"
    fi
}

main "$@"
