#!/bin/sh
# Registers the Firebird ODBC driver with unixODBC under "Orvet Firebird", so a
# data source names it by that. Run by the install step; safe to run again.
# Usage: register-driver.sh LIBRARY_PATH
set -eu
library=${1:?usage: register-driver.sh LIBRARY_PATH}
[ -f "$library" ] || { echo "register-driver.sh: no driver at $library" >&2; exit 1; }
template=$(mktemp)
trap 'rm -f "$template"' EXIT
cat >"$template" <<INI
[Orvet Firebird]
Description = Orvet Firebird ODBC driver (libfbclient)
Driver = $library
Setup =
INI
odbcinst -i -d -r <"$template" >/dev/null
echo "register-driver.sh: driver \"Orvet Firebird\" is $library"
