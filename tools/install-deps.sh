#!/usr/bin/env bash
# Installs what building, running and testing the server needs on Debian.
# Safe to run again: it installs only what is missing. Needs root (or sudo).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    unixodbc unixodbc-dev libsqliteodbc odbc-postgresql sqlite3
    postgresql postgresql-contrib
    libfbclient2 firebird-dev firebird3.0-server-core firebird3.0-utils firebird3.0-server
    qt6-base-dev
    tzdata locales python3
    nodejs npm openssl
    systemd
    dpkg-dev lintian debootstrap
    libssl-dev libpam0g-dev libpam-wrapper
)

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; any node with npm will do.
if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs/}")
    missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Russian telemetry databases are often CP1251: the tests use that locale.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.cp1251$'; then
    as_root localedef -i ru_RU -f CP1251 ru_RU.CP1251 || echo "install-deps: could not make the ru_RU.CP1251 locale" >&2
fi
