#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 root (debootstrap, cached
# as a tarball and unpacked afresh for each check) and checks the installed
# files, then starts the installed server as its systemd units would, by
# socket activation on a free loopback port, serves one node-opcua client
# from it, and purges the package again.
#
# Usage: tools/check-package.sh PACKAGE.deb SOCKET_ACTIVATE   (as root)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deb=$(realpath "$1")
activate=$(realpath "$2")
mirror=${ORVET_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${ORVET_ROOT_CACHE:-/var/cache/orvet-package-check}
base=$cache/bookworm-minbase.tar

say() { printf 'check-package: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }
# A file's mode and owners in the root (its users, not the host's), or what went wrong.
mode_of() { chroot "$target" stat -c '%a %U %G' "$1" 2>&1; }

if [[ ! -f $base ]]; then
    say "making the Debian 12 base root (debootstrap, once)"
    mkdir -p "$cache"
    rm -rf "$cache/base.tmp"
    debootstrap --variant=minbase bookworm "$cache/base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -20 "$cache/debootstrap.log"; fail "debootstrap"; }
    tar -C "$cache/base.tmp" -cf "$base.new" . && mv "$base.new" "$base"
    rm -rf "$cache/base.tmp"
fi

target=$(mktemp -d /var/tmp/orvet-root-XXXXXX)
server_pid=
cleanup() {
    if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
    umount "$target/proc" 2>/dev/null || true
    umount "$target/dev" 2>/dev/null || true
    # ORVET_KEEP_ROOT=1 leaves the root for a look after a failure.
    if [[ ${ORVET_KEEP_ROOT:-0} == 1 ]]; then say "root kept in $target"; else rm -rf "$target"; fi
}
trap cleanup EXIT
tar -C "$target" -xf "$base"
mount -t proc proc "$target/proc"
mount --bind /dev "$target/dev"
cp /etc/resolv.conf "$target/etc/resolv.conf"
in_root() { chroot "$target" "$@"; }
# apt-get in the root, quiet unless it fails.
apt_in_root() {
    in_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@" >"$target.apt.log" 2>&1 ||
        { tail -30 "$target.apt.log"; fail "apt-get $*"; }
    rm -f "$target.apt.log"
}

say "installing $(basename "$deb") with what it depends on"
cp "$deb" "$target/tmp/orvet.deb"
in_root apt-get update -qq
apt_in_root install --no-install-recommends systemd /tmp/orvet.deb libsqliteodbc sqlite3

say "checking the installed files"
cfg_mode=$(mode_of /etc/orvet/Orvet.cfg)
[[ $cfg_mode == "600 orvet orvet" ]] || fail "Orvet.cfg is $cfg_mode, not 600 orvet orvet"
[[ $(mode_of /var/lib/orvet) == "750 orvet orvet" ]] || fail "no state folder of the service user"
[[ $(mode_of /var/lib/orvet/pki) == "700 orvet orvet" ]] || fail "no PKI folder"
[[ $(readlink "$target/etc/orvet/orvet-opcserver") == /usr/lib/orvet/orvet-opcserver ]] || fail "no link in /etc/orvet"
[[ -f $target/usr/lib/orvet/Orvet.html && -f $target/etc/pam.d/orvet-opcserver ]] || fail "help or PAM file missing"
grep -q "/etc/orvet/orvet-opcserver" "$target/var/lib/orvet/registry.txt" || fail "the link in /etc/orvet is not registered"
in_root orvet-opcserver --version | grep -q "^orvet-opcserver 1\.0\.11\.0 (commit " || fail "--version"

say "checking the Firebird ODBC driver's registration"
driver_name="Orvet Firebird"
# The package carries the driver only when it was built with the Firebird client.
ships_driver=0
[[ -f $target/usr/share/orvet/firebird-odbc.ini ]] && ships_driver=1
if ((ships_driver)); then
    registration=$(in_root odbcinst -q -d -n "$driver_name" 2>&1) || fail "postinst did not register $driver_name"
    driver=$(sed -n 's/^Driver=//p' <<<"$registration" | head -1)
    [[ -n $driver && -f $target$driver ]] || fail "the registered driver ${driver:-(none)} is not in the root"
    missing=$(in_root ldd "$driver" | grep "not found" || true)
    [[ -z $missing ]] || { echo "$missing"; fail "the driver's libraries are not installed"; }
else
    say "no Firebird driver in this package"
fi

say "checking the units"
[[ -L $target/etc/systemd/system/sockets.target.wants/orvet-opcserver.socket ]] || fail "the socket is not enabled"
units=(/lib/systemd/system/orvet-opcserver.socket /lib/systemd/system/orvet-opcserver.service)
verdict=$(systemd-analyze verify --root="$target" "${units[@]}" 2>&1)
[[ -z $verdict ]] || { echo "$verdict"; fail "systemd-analyze verify"; }
systemd-analyze security --offline=yes --root="$target" orvet-opcserver.service 2>&1 | tail -1

unit=$target/lib/systemd/system/orvet-opcserver.service
unit_value() { sed -n "s/^$1=//p" "$unit" | head -1; }
user=$(unit_value User)
exec_start=$(unit_value ExecStart)
workdir=$(unit_value WorkingDirectory)
environment=$(unit_value Environment)
as_service() { in_root setpriv --reuid="$user" --regid="$user" --init-groups env "$environment" "$@"; }

say "a telemetry database, added with orvet-config as the service user"
cat "$root/fixtures/telemetry_schema.sql" "$root/fixtures/telemetry_data.sql" |
    in_root sqlite3 /var/lib/orvet/telemetry.db
in_root chown "$user:$user" /var/lib/orvet/telemetry.db
printf '[Telemetry]\nDriver=SQLite3\nDatabase=/var/lib/orvet/telemetry.db\n' >"$target/etc/odbc.ini"
echo "" | as_service orvet-config add Telemetry || fail "orvet-config add"
as_service orvet-config list | grep -q "^Telemetry" || fail "orvet-config list"
[[ $(mode_of /etc/orvet/Orvet.cfg) == "600 orvet orvet" ]] || fail "the saved Orvet.cfg is not 0600 orvet"

say "starting the server by socket activation, as $user: $exec_start"
log=$(mktemp)
port_file=$(mktemp -u)
"$activate" "$port_file" 120 chroot --userspec="$user:$user" "$target" \
    env --chdir="$workdir" HOME="$workdir" "$environment" "$exec_start" 2>"$log" &
server_pid=$!
for _ in $(seq 100); do [[ -s $port_file ]] && break; sleep 0.1; done
port=$(cat "$port_file")
rm -f "$port_file"
url=opc.tcp://127.0.0.1:$port

say "a node-opcua client on $url"
(cd "$root/tests/opcua/client" &&
    node check_endpoint.js --endpoint "$url" --read --subscribe 500 --min-changes 1 --label package) ||
    { cat "$log"; fail "the client was not served"; }

# Main mode ends by itself after its last client, as the unit expects.
for _ in $(seq 300); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$server_pid" 2>/dev/null && fail "the server did not end after its client"
wait "$server_pid" || { cat "$log"; fail "the server ended with an error"; }
server_pid=
grep -q "main mode, $url, configuration /etc/orvet/Orvet.cfg, 1 databases" "$log" ||
    { cat "$log"; fail "the start line"; }
rm -f "$log"

# A reinstall must not count the driver twice, or a purge would leave it registered.
say "reinstalling, then purging"
apt_in_root install --reinstall /tmp/orvet.deb
apt_in_root purge orvet-opcserver
if ((ships_driver)); then
    ! in_root odbcinst -q -d -n "$driver_name" >/dev/null 2>&1 || fail "$driver_name is still registered after the purge"
fi
[[ ! -e $target/etc/orvet && ! -e $target/var/lib/orvet ]] || fail "the purge left /etc/orvet or /var/lib/orvet"
say "passed"
