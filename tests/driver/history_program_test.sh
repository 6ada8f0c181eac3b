#!/usr/bin/env bash
# The stored history: runs killed with SIGKILL at many moments (between
# iterations, inside a sweep, inside a commit) and resumed print the
# uninterrupted run's output and write its CSV, in both layouts and with
# another thread count on resume; the file passes its integrity check after
# every kill. A finished run is not run again; an existing file is refused;
# files that are not histories are refused and left as they were; a file
# size limit and a read-only directory give an error and leave what was
# stored readable.
set -u
program=$1
work=$(mktemp -d)
cleanup() { chattr -i "$work/ro" 2> /dev/null; chmod -R u+w "$work" 2> /dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail=0
problem() { echo "FAIL: $*"; fail=1; }
body() { head -n -1 "$1"; }  # all but the seconds
python=/usr/bin/python3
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
    "$program" "$@" --db "$work/$name.db" > /dev/null 2>&1 &
    local pid=$!
    sleep "$d"
    kill -KILL "$pid" 2> /dev/null
    wait "$pid" 2> /dev/null
    [ -e "$work/$name.db" ] || continue  # killed before the file was made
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

# A finished run is not run again: it says so and prints the stored result.
"$program" --resume "$work/single.db" > "$work/again.out" 2> "$work/again.err" \
  || problem "resuming a finished run exited $?"
grep -q "finished run" "$work/again.err" || problem "resuming a finished run does not say so"
cmp -s <(body "$work/again.out") <(body "$work/single.ref") \
  || problem "a finished run's stored result differs from its output"

# Options that contradict the stored run are refused; others are taken.
"$program" --resume "$work/single.db" --particles 50 > "$work/x.out" 2> "$work/x.err"
[ $? -eq 2 ] && grep -q "contradicts" "$work/x.err" && [ ! -s "$work/x.out" ] \
  || problem "a contradicting option on resume is not refused"
"$program" --resume "$work/single.db" --particles 100 --quiet > /dev/null 2>&1 \
  || problem "an agreeing option on resume is refused"

# A new run on an existing file is refused, and changes nothing, unless
# --replace-db is given.
before=$(md5sum < "$work/single.db")
"$program" --db "$work/single.db" > "$work/x.out" 2> "$work/x.err"
[ $? -eq 2 ] && grep -q -- "--replace-db" "$work/x.err" || problem "an existing --db file is not refused"
[ "$(md5sum < "$work/single.db")" = "$before" ] || problem "a refused --db file changed"
"$program" --db "$work/single.db" --replace-db --max-iterations 1 > /dev/null 2>&1 \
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
    --threads 4 --quiet --db "$work/limit.db" > /dev/null 2> "$work/limit.err" )
status=$?
[ "$status" -ne 0 ] || problem "a file size limit while storing exited 0"
grep -q -- "--db" "$work/limit.err" || problem "a file size limit while storing: no message"
[ "$(integrity "$work/limit.db")" = ok ] || problem "a file size limit left a damaged history"
"$program" --resume "$work/limit.db" --quiet > "$work/limit.out" || problem "the limited history does not resume"
cmp -s <(body "$work/limit.out") <(body "$work/commits.ref") \
  || problem "the limited history resumed to other numbers"

# A read-only directory: no history can be made there.
mkdir "$work/ro"
if [ "$(id -u)" -eq 0 ]; then chattr +i "$work/ro" 2> /dev/null || echo "note: cannot make a read-only directory"; else chmod 555 "$work/ro"; fi
"$program" --db "$work/ro/h.db" > "$work/x.out" 2> "$work/x.err"
status=$?
if touch "$work/ro/probe" 2> /dev/null; then
  rm -f "$work/ro/probe"
else
  [ "$status" -ne 0 ] && grep -q -- "--db" "$work/x.err" || problem "a read-only directory is not reported"
  [ -s "$work/x.out" ] && problem "a read-only directory: wrote to standard output"
fi

[ "$fail" -eq 0 ] && echo "history tests: all checks passed"
exit "$fail"
