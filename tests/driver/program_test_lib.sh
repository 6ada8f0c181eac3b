# What every program test starts with, sourced after it has read its
# arguments: a folder of its own, removed at the end and the one place it
# writes (`discard` takes what it throws away); a failure flag and `problem`
# to raise it; `body`, a run's output but the seconds; Debian's python for
# reading histories, and `reseal` for one a test edits; and `rows_of`,
# the rows of a history's table while a run may still be writing it (0
# while it cannot be read); `cut_history`, a finished history cut back to
# the iteration halfway, as a kill there leaves it.
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }
body() { head -n -1 "$1"; }
discard=$work/discard
python=/usr/bin/python3
# The Python package, whose checksums (abc_smc.checksums) make a history a
# test edits whole again: `reseal DB` after changing its settings, its run
# row or its iterations' or checkpoints' rows (not their populations).
package=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../python" && pwd)
reseal() {  # DB
  PYTHONPATH="$package" "$python" -c 'import sqlite3, sys
from abc_smc.checksums import row_sum, settings_sum
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE run SET settings_sum = ?", (settings_sum(db),))
for table in ("iteration", "checkpoint", "run"):
    cursor = db.execute(f"SELECT * FROM {table}")
    names = [d[0] for d in cursor.description]
    for row in cursor.fetchall():
        key = "" if table == "run" else f" WHERE iteration = {row[0]}"
        db.execute(f"UPDATE {table} SET checksum = ?{key}", (row_sum(names, row),))
db.commit()' "$1"
}
rows_of() {  # DB TABLE
  "$python" -c 'import sqlite3, sys
try:
    print(sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True).execute("SELECT count(*) FROM " + sys.argv[2]).fetchone()[0])
except sqlite3.Error:
    print(0)' "$1" "$2"
}
cut_history() {  # DB
  "$python" - "$1" << 'EOF_PY' || { problem "$1 holds too few iterations to cut back"; return 1; }
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
last = db.execute("SELECT max(iteration) FROM iteration").fetchone()[0]
assert last >= 3, last
cut = last // 2
for table in ("iteration", "particle", "distance", "checkpoint", "scale"):
    db.execute(f"DELETE FROM {table} WHERE iteration > ?", (cut,))
db.execute("DELETE FROM informed")
db.execute("UPDATE run SET status = 'running', ended_at = NULL, iterations = NULL")
db.commit()
EOF_PY
  reseal "$1"
}
