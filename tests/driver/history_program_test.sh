#!/usr/bin/env bash
# The stored history: runs killed with SIGKILL at many moments (between
# iterations, inside a sweep, inside a commit) and resumed print the
# uninterrupted run's output and write its CSV, in both layouts and with
# another thread count on resume; the file passes its integrity check after
# every kill. A finished run is not run again; an existing file is refused;
# files that are not histories are refused and left as they were; a file
# size limit and a read-only directory give an error and leave what was
# stored readable.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
cleanup() { chattr -i "$work/ro" 2> "$discard"; chmod -R u+w "$work" 2> "$discard"; rm -rf "$work"; }
trap cleanup EXIT
integrity() {
  "$python" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])' "$1"
}
status_of() {
  "$python" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT status FROM run").fetchone()[0])' "$1"
}

# kill_and_resume NAME DELAYS RESUME-OPTIONS -- RUN-OPTIONS
kill_and_resume() {
  local name=$1 delays=$2 again=$3
  shift 4
  "$program" "$@" --output "$work/$name.csv" > "$work/$name.ref" \
    || problem "$name: the uninterrupted run exited $?"
  for d in $delays; do
    rm -f "$work/$name.db"* "$work/$name.out.csv"
    "$program" "$@" --db "$work/$name.db" > "$discard" 2>&1 &
    local pid=$!
    sleep "$d"
    kill -KILL "$pid" 2> "$discard"
    wait "$pid" 2> "$discard"
    # A kill before the history is renamed into place leaves no file, by
    # design; the run then has nothing to resume.
    [ -e "$work/$name.db" ] || continue
    [ "$(integrity "$work/$name.db")" = ok ] || problem "$name killed at $d s: integrity check fails"
    # shellcheck disable=SC2086
    "$program" --resume "$work/$name.db" $again --output "$work/$name.out.csv" \
      > "$work/$name.out" 2> "$work/$name.err" || problem "$name killed at $d s: resume exited $?"
    cmp -s <(body "$work/$name.out") <(body "$work/$name.ref") \
      || problem "$name killed at $d s: the resumed output differs from the uninterrupted one"
    cmp -s "$work/$name.out.csv" "$work/$name.csv" \
      || problem "$name killed at $d s: the resumed CSV differs from the uninterrupted one"
    [ "$(status_of "$work/$name.db")" = finished ] || problem "$name killed at $d s: not finished"
  done
}

kill_and_resume single "0.03 0.12 0.2 0.3 0.4 0.5" "" -- --quiet
kill_and_resume per_particle "0.05 0.3 0.6 1 1.5" "--threads 3" -- \
  --streams per-particle --particles 400 --threads 2 --quiet
# Commits of 3000 particles take a quarter of this run's time.
kill_and_resume commits "0.02 0.04 0.06 0.08 0.1 0.12 0.14 0.16 0.18 0.2 0.22" "--threads 2" -- \
  --streams per-particle --particles 3000 --population-limit 400 --threads 4 --quiet

# Histories stopped before their end, to resume in the ways below.
interrupted_copy() {  # NAME [OPTIONS]: the history stopped by SIGTERM after iteration 1
  local name=$1
  shift
  "$program" --quiet --db "$work/$name.db" "$@" > "$discard" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2> "$discard" && [ "$(rows_of "$work/$name.db" iteration)" -lt 1 ]; do sleep 0.01; done
  kill -TERM "$pid"
  wait "$pid"
  [ $? -eq 143 ] || problem "$name: the run to interrupt was not interrupted"
}
cpu_of() {  # TABLE: the processor seconds stored last in it
  "$python" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT cpu_seconds FROM " + sys.argv[2] + " ORDER BY rowid DESC LIMIT 1").fetchone()[0])' "$1" "$2"
}

# A history left in its rollback journal (as a kill while it switched to
# WAL leaves it) resumes like any other; so do one of the first schema and
# one of the second, whose checkpoints carry no checksum, and one of the
# third, whose checkpoint names its flag of the target done, each brought
# to this one. Either way the output is the uninterrupted run's, and the
# processor seconds are the whole run's.
mkdir "$work/data" "$work/elsewhere"
printf '30 12 9 7 5 4 3 3 2\n2 2 1 1 1 1 1 1 1 1 1\n' > "$work/data/sample.txt"
big=(--particles 3000 --population-limit 1500 --target-tolerance 0.2)
"$program" --types-file "$work/data/sample.txt" "${big[@]}" --quiet > "$work/big.ref" \
  || problem "the reference of the interrupted runs exited $?"
interrupted_copy journal --types-file "$work/data/sample.txt" "${big[@]}"
"$python" -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA journal_mode = DELETE")' "$work/journal.db"
interrupted_copy schema1 --types-file "$work/data/sample.txt" "${big[@]}"
"$python" - "$work/schema1.db" << 'EOF_PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE run_1 (id INTEGER PRIMARY KEY CHECK (id = 1), program_version TEXT NOT NULL,
    streams TEXT NOT NULL, seed INTEGER NOT NULL, started_at TEXT NOT NULL, ended_at TEXT,
    status TEXT NOT NULL CHECK (status IN ('running', 'finished', 'failed')), failure TEXT,
    iterations INTEGER, cpu_seconds REAL);
INSERT INTO run_1 SELECT id, program_version, streams, seed, started_at, ended_at, 'failed',
    failure, iterations, cpu_seconds FROM run;
DROP TABLE run;
ALTER TABLE run_1 RENAME TO run;
ALTER TABLE checkpoint DROP COLUMN cpu_seconds;
ALTER TABLE checkpoint DROP COLUMN checksum;
DROP TABLE observed;
PRAGMA user_version = 1;
""")
db.commit()
EOF_PY
# The second schema: the third's checksum, crossing and live counts not yet
# there; the third: the flag of the target not yet renamed; the fourth: no
# checksums of the run, the settings, the iterations and the populations
# (the checkpoints' own, of the fourth's kind, left out: judged by their
# domains); the fifth: no tables of scales and of what a sample informs;
# the sixth: the populations' checksums without what is stored with them.
interrupted_copy schema2 --types-file "$work/data/sample.txt" "${big[@]}"
interrupted_copy schema3 --types-file "$work/data/sample.txt" "${big[@]}"
interrupted_copy schema4 --types-file "$work/data/sample.txt" "${big[@]}"
interrupted_copy schema5 --types-file "$work/data/sample.txt" "${big[@]}"
interrupted_copy schema6 --types-file "$work/data/sample.txt" "${big[@]}"
for f in schema1 schema2 schema3 schema4 schema5 schema6; do
  PYTHONPATH="$package" "$python" - "$work/$f.db" "${f#schema}" << 'EOF_PY'
import sqlite3, sys
import pandas as pd
from abc_smc.checksums import population_sum
db = sqlite3.connect(sys.argv[1])
schema = int(sys.argv[2])
if schema in (5, 6):
    replicates = int(dict(db.execute("SELECT name, value FROM setting"))["replicates"])
    for (t,) in db.execute("SELECT iteration FROM checkpoint").fetchall():
        rows = [pd.read_sql_query(f"SELECT * FROM {table} WHERE iteration = ? ORDER BY {key}",
                                  db, params=(t,))
                for table, key in (("particle", "particle"), ("distance", "particle, replicate"))]
        db.execute("UPDATE checkpoint SET population_sum = ? WHERE iteration = ?",
                   (population_sum(t, replicates, *rows), t))
if schema < 6:
    db.execute("DROP TABLE scale")
    db.execute("DROP TABLE informed")
if schema < 4:
    db.execute("ALTER TABLE checkpoint RENAME COLUMN reached_target TO done")
db.execute(f"PRAGMA user_version = {schema}")
later = [("run", ("settings_sum", "final_sum", "checksum")), ("iteration", ("checksum",)),
         ("checkpoint", ("population_sum",))] if schema < 5 else []
if schema < 3:
    later += [
        ("run", ("distinct_particles", "fewest_live", "simulations")),
        ("iteration", ("crossing_alpha", "bridge_level", "move_scale", "moves")),
        ("checkpoint", ("checksum", "crossing_lower", "crossing_upper", "crossing_alpha",
                        "crossing_from", "crossing_steps", "fewest_live", "bridge_level",
                        "bridge_upper", "move_scale", "moves"))]
elif schema < 5:
    db.execute("UPDATE checkpoint SET checksum = NULL")
for table, columns in later:
    present = {row[1] for row in db.execute(f"PRAGMA table_info({table})")}
    for c in columns:
        if c in present:
            db.execute(f"ALTER TABLE {table} DROP COLUMN {c}")
db.commit()
EOF_PY
  [ "${f#schema}" -ge 5 ] && reseal "$work/$f.db"
done
before=$(cpu_of "$work/journal.db" checkpoint)
for f in journal schema1 schema2 schema3 schema4 schema5 schema6; do
  "$program" --resume "$work/$f.db" > "$work/$f.out" 2> "$work/$f.err" \
    || problem "$f: resume exited $?: $(cat "$work/$f.err")"
  cmp -s <(body "$work/$f.out") <(body "$work/big.ref") \
    || problem "$f: the resumed output differs from the uninterrupted one"
  [ "$(status_of "$work/$f.db")" = finished ] || problem "$f: the resumed run is not finished"
  [ "$(cpu_of "$work/$f.db" run)" = "$(tail -n 1 "$work/$f.out")" ] \
    || problem "$f: the stored processor seconds are not the printed ones"
done
for f in schema1 schema2 schema3 schema4 schema5 schema6; do
  [ "$("$python" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA user_version").fetchone()[0])' "$work/$f.db")" = 7 ] \
    || problem "a resumed history of the schema of $f was not brought to the seventh"
  # Brought there, every part carries its checksum, which the package checks.
  PYTHONPATH="$package" "$python" -c 'import abc_smc, sys; abc_smc.read(sys.argv[1])' "$work/$f.db" \
    || problem "the history of the schema of $f, brought to the seventh, does not read back"
done
awk -v a="$(cpu_of "$work/journal.db" run)" -v b="$before" 'BEGIN { exit !(a >= b && b > 0) }' \
  || problem "the resumed run's processor seconds do not count its first part ($before)"

# The observed data are the history's: a run resumes from another folder
# after its types file moved, and a types file given again is compared by
# the statistics it gives, not by its name.
( cd "$work/data" && interrupted_copy moved --types-file ./sample.txt "${big[@]}" )
mv "$work/data/sample.txt" "$work/elsewhere/copy.txt"
( cd "$work/elsewhere" && "$program" --resume ../moved.db --types-file copy.txt --quiet > "$work/moved.out" 2> "$work/moved.err" )
status=$?
[ "$status" -eq 0 ] || problem "a moved types file given again on resume: exit $status: $(cat "$work/moved.err")"
cmp -s <(body "$work/moved.out") <(body "$work/big.ref") \
  || problem "the run resumed from elsewhere differs from the uninterrupted one"
printf '3 3 3\n' > "$work/elsewhere/other.txt"
( cd "$work/elsewhere" && "$program" --resume ../moved.db --types-file other.txt > "$discard" 2> "$work/other.err" )
[ $? -eq 2 ] && grep -q "^abc_smc: --types-file: 'other.txt' gives types '[0-9]*', which contradicts" \
  "$work/other.err" || problem "another sample on resume: $(cat "$work/other.err")"
[ "$("$python" -c 'import sqlite3, sys; print(",".join(str(r[0]) for r in sqlite3.connect(sys.argv[1]).execute("SELECT individuals FROM observed ORDER BY type")))' "$work/moved.db")" = "30,12,9,7,5,4,3,3,2,2,2,1,1,1,1,1,1,1,1,1" ] \
  || problem "the history does not hold the observed counts"

# A finished run is not run again: it says so and prints the stored result.
"$program" --resume "$work/single.db" > "$work/again.out" 2> "$work/again.err" \
  || problem "resuming a finished run exited $?"
grep -q "finished run" "$work/again.err" || problem "resuming a finished run does not say so"
cmp -s <(body "$work/again.out") <(body "$work/single.ref") \
  || problem "a finished run's stored result differs from its output"
# Without --output, where the sample goes is said; with --print summary
# nothing is printed, and the CSV is written all the same.
grep -q "note: no --output given: the final sample goes to standard output and the history" \
  "$work/again.err" || problem "a resume without --output does not say where the sample goes"
"$program" --resume "$work/single.db" --print summary --output "$work/again.csv" \
  > "$work/again_short.out" 2> "$work/again_short.err" || problem "--print summary exited $?"
[ -s "$work/again_short.out" ] && problem "--print summary printed on standard output"
grep -q "no --output given" "$work/again_short.err" && problem "a note of no --output beside --output"
[ "$(grep -vc '^#' "$work/again.csv")" -eq 101 ] || problem "--print summary: no CSV of 100 particles"

# Options that contradict the stored run are refused; others are taken.
"$program" --resume "$work/single.db" --particles 50 > "$work/x.out" 2> "$work/x.err"
[ $? -eq 2 ] && grep -q "contradicts" "$work/x.err" && [ ! -s "$work/x.out" ] \
  || problem "a contradicting option on resume is not refused"
"$program" --resume "$work/single.db" --particles 100 --quiet > "$discard" 2>&1 \
  || problem "an agreeing option on resume is refused"

# A new run on an existing file is refused, and changes nothing, unless
# --replace-db is given.
before=$(md5sum < "$work/single.db")
"$program" --db "$work/single.db" > "$work/x.out" 2> "$work/x.err"
[ $? -eq 2 ] && grep -q -- "--replace-db" "$work/x.err" || problem "an existing --db file is not refused"
[ "$(md5sum < "$work/single.db")" = "$before" ] || problem "a refused --db file changed"
"$program" --db "$work/single.db" --replace-db --max-iterations 1 > "$discard" 2>&1 \
  || problem "--replace-db exited $?"
[ "$(status_of "$work/single.db")" = finished ] || problem "the replaced history is not a new finished run"

# Files that are not histories: refused with status 2, left as they were.
printf 'birth,mutation,death\n1,2,3\n' > "$work/text.db"
: > "$work/empty.db"
"$python" -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE t (x)"); c.commit()' "$work/other.db"
cp "$work/per_particle.db" "$work/newer.db"
"$python" -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("PRAGMA user_version = 99"); c.commit()' "$work/newer.db"
cp "$work/commits.db" "$work/truncated.db"
"$python" -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("PRAGMA wal_checkpoint(TRUNCATE)")' "$work/truncated.db"
truncate -s 300000 "$work/truncated.db"
for f in text empty other newer truncated missing; do
  before=$( [ -e "$work/$f.db" ] && md5sum < "$work/$f.db")
  "$program" --resume "$work/$f.db" > "$work/x.out" 2> "$work/x.err"
  status=$?
  [ "$status" -eq 2 ] || problem "$f file: exit status $status, expected 2"
  [ -s "$work/x.out" ] && problem "$f file: wrote to standard output"
  [ "$(wc -l < "$work/x.err")" -eq 1 ] || problem "$f file: not one line on standard error"
  [ "$( [ -e "$work/$f.db" ] && md5sum < "$work/$f.db")" = "$before" ] || problem "$f file changed"
done
grep -q "newer" <("$program" --resume "$work/newer.db" 2>&1) || problem "a newer schema is not named"

# A file size limit while storing: an error, a non-zero status, and what
# was stored stays readable (and resumable).
rm -f "$work/limit.db"*
( ulimit -f 600; exec "$program" --streams per-particle --particles 3000 --population-limit 400 \
    --threads 4 --quiet --db "$work/limit.db" > "$discard" 2> "$work/limit.err" )
status=$?
[ "$status" -ne 0 ] || problem "a file size limit while storing exited 0"
grep -q -- "--db" "$work/limit.err" || problem "a file size limit while storing: no message"
[ "$(integrity "$work/limit.db")" = ok ] || problem "a file size limit left a damaged history"
"$program" --resume "$work/limit.db" --quiet > "$work/limit.out" || problem "the limited history does not resume"
cmp -s <(body "$work/limit.out") <(body "$work/commits.ref") \
  || problem "the limited history resumed to other numbers"

# A read-only directory: no history can be made there.
mkdir "$work/ro"
if [ "$(id -u)" -eq 0 ]; then chattr +i "$work/ro" 2> "$discard" || echo "note: cannot make a read-only directory"; else chmod 555 "$work/ro"; fi
"$program" --db "$work/ro/h.db" > "$work/x.out" 2> "$work/x.err"
status=$?
if touch "$work/ro/probe" 2> "$discard"; then
  rm -f "$work/ro/probe"
else
  [ "$status" -ne 0 ] && grep -q -- "--db" "$work/x.err" || problem "a read-only directory is not reported"
  [ -s "$work/x.out" ] && problem "a read-only directory: wrote to standard output"
fi

[ "$fail" -eq 0 ] && echo "history tests: all checks passed"
exit "$fail"
