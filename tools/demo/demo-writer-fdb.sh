#!/usr/bin/env bash
# The demo writer for the Firebird demo database: every INTERVAL seconds one new
# row per channel into OZARHIV and HARHIV, as demo-writer.sh does for SQLite.
# FIREBIRD and FIREBIRD_LOCK come from the caller: the engine runs in Classic
# mode there, so the writer and the server share the file.
# Usage: demo-writer-fdb.sh FIREBIRD_FILE [INTERVAL_SECONDS]
set -euo pipefail

fdb=${1:?usage: demo-writer-fdb.sh FIREBIRD_FILE [INTERVAL_SECONDS]}
interval=${2:-5}
[[ -f $fdb ]] || { echo "demo-writer-fdb.sh: no database at $fdb" >&2; exit 2; }

tick=$(mktemp)
trap 'rm -f "$tick"' EXIT
cat >"$tick" <<'SQL'
INSERT INTO OZARHIV (NPOINT, CHAN, DDATE, VAL)
  SELECT c.ID_POINT, c.ID_CHAN, LOCALTIMESTAMP(0),
         ROUND(l.BASE + l.AMPLITUDE * SIN(DATEDIFF(SECOND FROM TIMESTAMP '1970-01-01 00:00:00' TO CURRENT_TIMESTAMP) / 3600.0
               + c.ID_POINT * 1.3 + c.ID_CHAN) + l.AMPLITUDE * 0.05 * RAND(), 3)
  FROM CHANNAMES c JOIN DEMO_LEVELS l ON l.CHANKIND = c.CHANKIND;
INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)
  SELECT o.NPOINT, o.CHAN, o.DDATE, o.VAL FROM OZARHIV o
  WHERE o.DDATE = (SELECT MAX(x.DDATE) FROM OZARHIV x WHERE x.NPOINT = o.NPOINT AND x.CHAN = o.CHAN)
    AND NOT EXISTS (SELECT 1 FROM HARHIV h WHERE h.NPOINT = o.NPOINT AND h.CHAN = o.CHAN AND h.DDATE = o.DDATE);
DELETE FROM OZARHIV WHERE DDATE < DATEADD(-2 HOUR TO LOCALTIMESTAMP);
COMMIT;
SQL

while :; do
    # A tick that meets a busy database is simply retried at the next one.
    isql-fb -q -b -user SYSDBA -i "$tick" "$fdb" >/dev/null 2>&1 || true
    sleep "$interval"
done
