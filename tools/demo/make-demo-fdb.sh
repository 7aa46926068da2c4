#!/usr/bin/env bash
# The demo database as a Firebird file (WIN1251, as the field's archives are):
# the tables of demo_catalogue.sql and every row of the SQLite demo database
# made by make-demo-db.sh, loaded through the embedded engine with isql-fb.
# FIREBIRD and FIREBIRD_LOCK come from the caller (see run-demo.sh).
# Usage: make-demo-fdb.sh SQLITE_DATABASE FIREBIRD_FILE
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sqlite_db=${1:?usage: make-demo-fdb.sh SQLITE_DATABASE FIREBIRD_FILE}
fdb=${2:?usage: make-demo-fdb.sh SQLITE_DATABASE FIREBIRD_FILE}
command -v isql-fb >/dev/null || { echo "make-demo-fdb.sh: isql-fb is missing (package firebird3.0-utils)" >&2; exit 2; }

rm -f "$fdb"
script=$(mktemp)
trap 'rm -f "$script"' EXIT
{
    printf "CREATE DATABASE '%s' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1251;\n" "${fdb//\'/\'\'}"
    grep -E '^CREATE (TABLE|INDEX)' "$here/demo_catalogue.sql"
    # Firebird walks an index one way: the latest row and the sample before a
    # window (MAX(DDATE)) come from these.
    echo "CREATE DESCENDING INDEX OZARHIV_POINT_CHAN_DATE_DESC ON OZARHIV (NPOINT, CHAN, DDATE);"
    echo "CREATE DESCENDING INDEX HARHIV_POINT_CHAN_DATE_DESC ON HARHIV (NPOINT, CHAN, DDATE);"
    echo "COMMIT;"
    # Numbers with 15 digits at most: Firebird takes no longer literal.
    sqlite3 -batch -noheader -list "$sqlite_db" <<'SQL'
SELECT 'INSERT INTO POINTNAMES (ID_POINT, NAME) VALUES (' || ID_POINT || ', ' || quote(NAME) || ');' FROM POINTNAMES;
SELECT 'INSERT INTO CHANNAMES (ID_CHAN, CHANKIND, CHANNAME, ID_POINT) VALUES (' || ID_CHAN || ', ' ||
       quote(CHANKIND) || ', ' || quote(CHANNAME) || ', ' || ID_POINT || ');' FROM CHANNAMES;
SELECT 'INSERT INTO CHANKINDS (ID_CHANKIDS, NAME) VALUES (' || ID_CHANKIDS || ', ' || quote(NAME) || ');' FROM CHANKINDS;
SELECT 'INSERT INTO DEMO_LEVELS (CHANKIND, BASE, AMPLITUDE) VALUES (' || CHANKIND || ', ' || printf('%.15g', BASE) ||
       ', ' || printf('%.15g', AMPLITUDE) || ');' FROM DEMO_LEVELS;
SELECT 'INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (' || NPOINT || ', ' || CHAN || ', ' || quote(DDATE) ||
       ', ' || CASE WHEN VAL IS NULL THEN 'NULL' ELSE printf('%.15g', VAL) END || ');' FROM OZARHIV;
SELECT 'INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL) VALUES (' || NPOINT || ', ' || CHAN || ', ' || quote(DDATE) ||
       ', ' || CASE WHEN VAL IS NULL THEN 'NULL' ELSE printf('%.15g', VAL) END || ');' FROM HARHIV;
SQL
    echo "COMMIT;"
} >"$script"
isql-fb -q -b -ch UTF8 -i "$script" >/dev/null
