#!/usr/bin/env bash
# One owner per history and damaged files: two runs on one history (new and
# new, new and --replace-db, two resumes) where exactly one runs and the
# other is refused, naming the owner; a brief lock of another program
# waited out; a table of damaged histories, each refused with status 2
# naming its table and field, the file unchanged; simulate --from's
# refusals; what is left behind on failures; and the small behaviours
# nothing else holds.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
cleanup() {
  chattr -i "$work/ro" 2> "$discard"
  chmod -R u+w "$work" 2> "$discard"
  rm -rf "$work"
}
trap cleanup EXIT
sql() {  # DB STATEMENTS
  "$python" -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1]); c.executescript(sys.argv[2]); c.commit(); c.close()' "$1" "$2"
}
value() {  # DB QUERY
  "$python" -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])' "$1" "$2"
}
temps_in() { find "$work/$1" -maxdepth 1 -name '.*' | wc -l; }
wait_running() {  # DB PID: until the run stored an iteration, or ended
  while kill -0 "$2" 2> "$discard" && [ "$(rows_of "$1" iteration)" -lt 1 ]; do sleep 0.01; done
}
run=(--particles 1000 --max-iterations 6 --quiet)

# Two new runs on one name, started together: one runs, one is refused.
mkdir "$work/nn"
for try in 1 2 3; do
  rm -f "$work/nn/h.db"*
  "$program" "${run[@]}" --db "$work/nn/h.db" > "$work/nn/a.out" 2> "$work/nn/a.err" &
  a=$!
  "$program" "${run[@]}" --db "$work/nn/h.db" > "$work/nn/b.out" 2> "$work/nn/b.err" &
  b=$!
  wait $a; sa=$?
  wait $b; sb=$?
  [ "$(printf '%s\n' $sa $sb | sort | tr '\n' ' ')" = "0 2 " ] \
    || problem "new/new try $try: statuses $sa and $sb, expected one 0 and one 2"
  [ "$(value "$work/nn/h.db" "SELECT status FROM run")" = finished ] \
    || problem "new/new try $try: the history is not the finished run's"
  [ "$(temps_in nn)" -eq 0 ] || problem "new/new try $try: temporaries left: $(ls -A "$work/nn")"
done

# --replace-db on the history of a run still writing it: refused, naming
# the run's process; the run goes on to its end.
mkdir "$work/nr"
"$program" "${run[@]}" --db "$work/nr/h.db" > "$work/nr/a.out" 2> "$work/nr/a.err" &
a=$!
wait_running "$work/nr/h.db" $a
"$program" --max-iterations 1 --db "$work/nr/h.db" --replace-db \
  > "$work/nr/b.out" 2> "$work/nr/b.err"
status=$?
[ "$status" -eq 2 ] || problem "--replace-db on a history in use exited $status"
grep -q "process $a" "$work/nr/b.err" && grep -q "h.db" "$work/nr/b.err" \
  || problem "--replace-db of a history in use names not it and its owner: $(cat "$work/nr/b.err")"
wait $a || problem "the run whose history another tried to replace exited $?"
[ "$(value "$work/nr/h.db" "SELECT count(*) FROM iteration")" = 6 ] \
  || problem "the run whose history another tried to replace did not keep it"

# Two resumes of one history: the second, started while the first runs,
# is refused; the first ends as the run uninterrupted would.
mkdir "$work/rr"
"$program" "${run[@]}" > "$work/rr/ref.out" 2> "$discard" || problem "the reference run exited $?"
"$program" --particles 1000 --max-iterations 1 --quiet --db "$work/rr/h.db" > "$discard" 2>&1
"$program" --resume "$work/rr/h.db" --max-iterations 6 --quiet \
  > "$work/rr/a.out" 2> "$work/rr/a.err" &
a=$!
while kill -0 $a 2> "$discard" \
  && [ "$(value "$work/rr/h.db" "SELECT status FROM run")" != running ]; do
  sleep 0.01
done
"$program" --resume "$work/rr/h.db" --max-iterations 6 > "$work/rr/b.out" 2> "$work/rr/b.err"
status=$?
[ "$status" -eq 2 ] && grep -q "process $a" "$work/rr/b.err" \
  || problem "a second resume of a history in use: exit $status: $(cat "$work/rr/b.err")"
[ -s "$work/rr/b.out" ] && problem "a refused resume wrote to standard output"
wait $a || problem "the first resume exited $?"
cmp -s <(body "$work/rr/a.out") <(body "$work/rr/ref.out") \
  || problem "the resume beside a refused one differs from the uninterrupted run"

# Another program's brief write lock is waited out.
"$program" --particles 300 --max-iterations 1 --quiet --db "$work/rr/lock.db" > "$discard" 2>&1
"$python" -c 'import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None); c.execute("BEGIN IMMEDIATE")
open(sys.argv[2], "w").close(); time.sleep(1.5); c.execute("COMMIT")' \
  "$work/rr/lock.db" "$work/rr/locked" &
holder=$!
while [ ! -e "$work/rr/locked" ]; do sleep 0.01; done
"$program" --resume "$work/rr/lock.db" --max-iterations 2 --quiet \
  > "$discard" 2> "$work/rr/lock.err" \
  || problem "a resume beside a brief write lock exited $?: $(cat "$work/rr/lock.err")"
wait $holder

# Damaged histories: each refused with status 2, one line naming the table
# and the field, nothing on standard output, the file unchanged. The run
# stopped after 2 iterations; resuming it to 3 reads the checkpoint of
# iteration 2, resuming it as it is reads its final sample (iteration 3).
mkdir "$work/dm"
"$program" --particles 300 --max-iterations 2 --quiet --db "$work/dm/good.db" > "$discard" 2>&1
"$program" --resume "$work/dm/good.db" --max-iterations 3 --quiet > "$discard" 2>&1 \
  || problem "the undamaged history does not resume"
"$program" --particles 300 --max-iterations 2 --quiet --db "$work/dm/good.db" --replace-db \
  > "$discard" 2>&1
cp2='WHERE iteration = 2'
r3='--max-iterations 3'
ulp='(1 + 2.220446049250313e-16)'
while IFS='|' read -r name again change expected; do
  [ -z "$name" ] && continue
  cp "$work/dm/good.db" "$work/dm/$name.db"
  sql "$work/dm/$name.db" "$change"
  before=$(md5sum < "$work/dm/$name.db")
  # shellcheck disable=SC2086
  "$program" --resume "$work/dm/$name.db" $again > "$work/dm/x.out" 2> "$work/dm/x.err"
  status=$?
  [ "$status" -eq 2 ] \
    || problem "damage $name: exit status $status, expected 2: $(cat "$work/dm/x.err")"
  [ "$(wc -l < "$work/dm/x.err")" -eq 1 ] || problem "damage $name: not one line on standard error"
  grep -q -- "table $expected" "$work/dm/x.err" \
    || problem "damage $name: no 'table $expected' in: $(cat "$work/dm/x.err")"
  [ -s "$work/dm/x.out" ] && problem "damage $name: wrote to standard output"
  [ "$(md5sum < "$work/dm/$name.db")" = "$before" ] || problem "damage $name: the file changed"
  ls "$work/dm/$name.db"-* > "$discard" 2>&1 && problem "damage $name: journals left beside it"
done << EOF_TABLE
hits|$r3|UPDATE particle SET hits = -7 $cp2 AND particle = 0|particle, field hits
zero_stream|$r3|UPDATE checkpoint SET stream = zeroblob(length(stream)) $cp2|checkpoint, field stream
text_rate|$r3|UPDATE particle SET birth = 'NaN' $cp2 AND particle = 3|particle, field birth
negative_rate|$r3|UPDATE particle SET birth = -1 $cp2 AND particle = 4|particle, field birth
mutation|$r3|UPDATE particle SET mutation = 2 * birth $cp2 AND particle = 2|particle, field mutation
weight|$r3|UPDATE particle SET log_weight = 1e999 $cp2 AND particle = 1|particle, field log_weight
distance|$r3|UPDATE distance SET distance = -0.5 $cp2 AND particle = 1|distance, field distance
scale|$r3|UPDATE checkpoint SET sigma_death = 0 $cp2|checkpoint, field sigma_death
counter|$r3|UPDATE checkpoint SET resamplings = -1 $cp2|checkpoint, field resamplings
tolerance|$r3|UPDATE checkpoint SET tolerance = -1 $cp2|checkpoint, field tolerance
one_ulp|$r3|UPDATE particle SET birth = birth * $ulp $cp2 AND particle = 5|checkpoint, field population_sum
no_checksum|$r3|UPDATE checkpoint SET checksum = NULL $cp2|checkpoint, field checksum
no_population_sum|$r3|UPDATE checkpoint SET population_sum = NULL $cp2|checkpoint, field population_sum
cpu|$r3|UPDATE checkpoint SET cpu_seconds = cpu_seconds * 2 $cp2|checkpoint, field checksum
final_birth||UPDATE particle SET birth = birth * 1.5 WHERE iteration = 3|run, field final_sum
final_distance||UPDATE distance SET distance = distance * $ulp WHERE iteration = 3 AND particle = 7|run, field final_sum
setting|$r3|UPDATE setting SET value = '0.9' WHERE name = 'quantile'|run, field settings_sum
setting_gone|$r3|DELETE FROM setting WHERE name = 'sweeps'|run, field settings_sum
iteration_tolerance|$r3|UPDATE iteration SET tolerance = tolerance * $ulp WHERE iteration = 1|iteration, field checksum
iteration_target|$r3|UPDATE iteration SET reached_target = 1 WHERE iteration = 2|iteration, field checksum
run_result||UPDATE run SET simulations = simulations + 1|run, field checksum
run_unsealed||UPDATE run SET checksum = NULL|run, field checksum
no_checkpoint|$r3|DELETE FROM checkpoint|checkpoint
live|$r3|UPDATE iteration SET live = -1 WHERE iteration = 1|iteration, field live
final_death||UPDATE particle SET death = -0.5 WHERE iteration = 3 AND particle = 0|particle, field death
stopped_by||UPDATE run SET stopped_by = 'later'|run, field stopped_by
EOF_TABLE

# What the checksums guard beyond the domains, as the program meets it: an
# adaptive run's edited settings (ess-keep, last-stage) and the moves its
# iterations record, refused on resume; a finished run's final sample
# edited, refused by simulate --from as by --resume; each in one line with
# status 2, the file as it was.
"$program" --method adaptive --particles 100 --target-tolerance 0.005 --max-iterations 2 \
  --quiet --db "$work/dm/adaptive.db" > "$discard" 2>&1 || problem "the adaptive run exited $?"
while IFS='|' read -r name file change command; do
  cp "$work/dm/$file.db" "$work/dm/$name.db"
  sql "$work/dm/$name.db" "$change"
  before=$(md5sum < "$work/dm/$name.db")
  # shellcheck disable=SC2086
  "$program" $command "$work/dm/$name.db" > "$work/dm/x.out" 2> "$work/dm/x.err"
  status=$?
  [ "$status" -eq 2 ] && [ "$(wc -l < "$work/dm/x.err")" -eq 1 ] \
    && grep -q "does not match its checksum" "$work/dm/x.err" \
    || problem "guarded $name: status $status: $(cat "$work/dm/x.err")"
  [ "$(md5sum < "$work/dm/$name.db")" = "$before" ] || problem "guarded $name: the file changed"
done << EOF_TABLE
ess_keep|adaptive|UPDATE setting SET value = '0.9' WHERE name = 'ess-keep'|--max-iterations 3 --resume
last_stage|adaptive|UPDATE setting SET value = 'moves' WHERE name = 'last-stage'|--max-iterations 3 --resume
moves|adaptive|UPDATE iteration SET moves = moves + 1 WHERE iteration = 1|--max-iterations 3 --resume
final_resumed|good|UPDATE particle SET birth = birth * 1.5 WHERE iteration = 3|--resume
final_simulated|good|UPDATE particle SET birth = birth * 1.5 WHERE iteration = 3|simulate --from
EOF_TABLE

# simulate --from refuses what the program would: bad rates, a sample
# without its settings; skips a byte-order mark; takes rates whose sum
# would overflow by their ratios; uses the --seed given.
mkdir "$work/sf"
"$program" --particles 100 --max-iterations 1 --quiet --output "$work/sf/good.csv" > "$discard" 2>&1
first_row=$(grep -n '^birth,mutation,death$' "$work/sf/good.csv" | cut -d: -f1)
with_row() {  # NAME ROW: the sample with its first particle replaced
  awk -v at=$((first_row + 1)) -v row="$2" 'NR == at { print row; next } { print }' \
    "$work/sf/good.csv" > "$work/sf/$1.csv"
}
with_row negative '-1,0.1,0.2'
with_row zero '1,0.1,0'
with_row mutation '1,1,0.2'
with_row infinite 'inf,0.1,0.2'
# (a line within the 64 KiB any line of a sample holds)
with_row long "$(head -c 60000 /dev/zero | tr '\0' 7),1,1"
grep -v '^#' "$work/sf/good.csv" > "$work/sf/bare.csv"
for f in negative zero mutation infinite long bare; do
  "$program" simulate --from "$work/sf/$f.csv" > "$work/sf/x.out" 2> "$work/sf/x.err"
  status=$?
  [ "$status" -eq 2 ] || problem "simulate --from $f: exit status $status, expected 2"
  [ "$(wc -l < "$work/sf/x.err")" -eq 1 ] \
    || problem "simulate --from $f: not one line on standard error"
  [ -s "$work/sf/x.out" ] && problem "simulate --from $f: wrote to standard output"
done
[ "$(wc -c < "$work/sf/x.err")" -lt 1000 ] || problem "a long field is quoted whole"
"$program" simulate --from "$work/sf/long.csv" 2>&1 | grep -q "bytes in all" \
  || problem "a cut quote does not say how long the value was"
printf '\xef\xbb\xbf' | cat - "$work/sf/good.csv" > "$work/sf/bom.csv"
"$program" simulate --from "$work/sf/bom.csv" --seed 5 > "$work/sf/bom.out" 2> "$work/sf/bom.err" \
  || problem "simulate --from a sample with a byte-order mark exited $?: $(cat "$work/sf/bom.err")"
"$program" simulate --from "$work/sf/good.csv" --seed 5 > "$work/sf/good.out" \
  || problem "simulate --from the sample exited $?"
cmp -s <(grep -v '^# rates' "$work/sf/bom.out") <(grep -v '^# rates' "$work/sf/good.out") \
  || problem "a byte-order mark changes what simulate --from gives"
"$program" simulate --from "$work/sf/good.csv" --seed 6 > "$work/sf/other.out"
cmp -s "$work/sf/good.out" "$work/sf/other.out" && problem "simulate --from ignores --seed"
"$program" simulate --from "$work/sf/good.csv" --seed 5 | cmp -s - "$work/sf/good.out" \
  || problem "simulate --from with one --seed gives two results"
with_row huge '1e308,5e307,1e307'
"$program" simulate --from "$work/sf/huge.csv" --replicates 20 > "$work/sf/huge.out" \
  || problem "simulate --from rates near the largest binary64 exited $?"
# Birth twice death: most populations live past their first event.
[ "$(awk -F, '$2 == 0 && $9 > 1' "$work/sf/huge.out" | wc -l)" -gt 5 ] \
  || problem "rates near the largest binary64 die out at once"
grep -q '^0,0,1e+308,' "$work/sf/huge.out" \
  || problem "rates near the largest binary64 are not written as given"

# An I/O failure while the history is made exits 1 and leaves nothing.
mkdir "$work/io"
( ulimit -f 1; exec "$program" --quiet --db "$work/io/h.db" > "$discard" 2> "$work/io/err" )
status=$?
[ "$status" -eq 1 ] || problem "an I/O failure making the history exited $status, expected 1"
[ -z "$(ls -A "$work/io" | grep -v '^err$')" ] \
  || problem "a failed creation left $(ls -A "$work/io")"

# Stale temporaries of a killed process go; a fresh one stays.
mkdir "$work/st"
cp "$work/dm/good.db" "$work/st/.h.db.AAAAAA"
: > "$work/st/.h.db.BBBBBB-wal"
cp "$work/dm/good.db" "$work/st/.h.db.CCCCCC"
touch -d '-1 minute' "$work/st/.h.db.AAAAAA" "$work/st/.h.db.BBBBBB-wal"
# And a sample's: a run killed while writing its CSV leaves its temporary,
# which the next run writing there sweeps once it has settled.
printf '# abc_smc 0.3.0\n# types = 328 (def' > "$work/st/.h.csv.DDDDDD"
touch -d '-1 minute' "$work/st/.h.csv.DDDDDD"
"$program" --particles 100 --max-iterations 1 --quiet --db "$work/st/h.db" \
  --output "$work/st/h.csv" > "$discard" 2>&1
[ "$(ls -A "$work/st" | tr '\n' ' ')" = ".h.db.CCCCCC h.csv h.db " ] \
  || problem "stale temporaries: left $(ls -A "$work/st" | tr '\n' ' ')"

# Standard output that fails at the end: the history is not finished, and
# resumes to write the results.
mkdir "$work/so"
"$program" --particles 2000 --max-iterations 2 --db "$work/so/h.db" 2> "$discard" \
  | head -n 2 > "$discard"
[ "${PIPESTATUS[0]}" -eq 1 ] || problem "output failing at the end exited ${PIPESTATUS[0]}"
[ "$(value "$work/so/h.db" "SELECT status FROM run")" = failed ] \
  || problem "a run whose output failed at the end is not marked failed"
"$program" --resume "$work/so/h.db" --quiet > "$discard" 2>&1 \
  || problem "the failed run does not resume"
[ "$(value "$work/so/h.db" "SELECT status FROM run")" = finished ] \
  || problem "the resumed run did not finish"

# A finished history in a folder that cannot be written is read as it is.
mkdir "$work/ro"
cp "$work/dm/good.db" "$work/ro/h.db"
if [ "$(id -u)" -eq 0 ]; then chattr +i "$work/ro" 2> "$discard"; else chmod 555 "$work/ro"; fi
if ! touch "$work/ro/probe" 2> "$discard"; then
  "$program" --resume "$work/ro/h.db" > "$work/ro.out" 2> "$work/ro.err" \
    || problem "a finished history in a read-only folder: resume exited $?: $(cat "$work/ro.err")"
  "$program" simulate --from "$work/ro/h.db" > "$discard" 2> "$work/ro.err" \
    || problem "a finished history in a read-only folder: simulate exited $?: $(cat "$work/ro.err")"
  "$program" --resume "$work/ro/h.db" --max-iterations 3 > "$discard" 2> "$work/ro.err"
  [ $? -ne 0 ] && grep -q "cannot be written" "$work/ro.err" \
    || problem "going on with a history in a read-only folder: $(cat "$work/ro.err")"
else
  rm -f "$work/ro/probe"
  echo "note: cannot make a read-only folder here"
fi

# --output naming a journal of the history behind a --db link is refused.
mkdir "$work/ln"
ln -s "$work/ln/real.db" "$work/ln/link.db"
"$program" --db "$work/ln/link.db" --output "$work/ln/real.db-wal" > "$discard" 2> "$work/ln/err"
status=$?
[ "$status" -eq 2 ] && grep -q -- "--output" "$work/ln/err" \
  || problem "--output the journal of a linked history: exit $status: $(cat "$work/ln/err")"
[ -e "$work/ln/real.db" ] && problem "a refused run made the linked history"

# A simulation budget equal to the count at an iteration's end stops there.
budget=$(value "$work/dm/good.db" "SELECT simulations FROM iteration WHERE iteration = 1")
"$program" --particles 300 --max-simulations "$budget" > "$discard" 2> "$work/budget.err"
grep -q "after 1 iteration " "$work/budget.err" \
  || problem "a budget of $budget, the count after iteration 1: $(cat "$work/budget.err")"

# A resumed run's wall clock goes on from the stored one, and --max-seconds
# counts the whole run.
cp "$work/dm/good.db" "$work/clock.db"
sql "$work/clock.db" "UPDATE iteration SET elapsed_seconds = 1000 WHERE iteration = 2"
reseal "$work/clock.db"
"$program" --resume "$work/clock.db" --max-iterations 3 --max-seconds 5000 --quiet \
  > "$discard" 2>&1 \
  || problem "the run with a stored clock does not resume"
awk -v t="$(value "$work/clock.db" "SELECT elapsed_seconds FROM iteration WHERE iteration = 3")" \
  'BEGIN { exit !(t >= 1000) }' || problem "a resumed run's clock starts again"
cp "$work/dm/good.db" "$work/clock2.db"
sql "$work/clock2.db" "UPDATE iteration SET elapsed_seconds = 1000 WHERE iteration = 2"
reseal "$work/clock2.db"
"$program" --resume "$work/clock2.db" --max-iterations 3 --max-seconds 500 --quiet > "$discard" 2>&1
[ "$(value "$work/clock2.db" "SELECT count(*) FROM iteration")" = 2 ] \
  || problem "--max-seconds on resume does not count the stored seconds"

# The acceptance share a resumed run judges --min-acceptance by is the
# last iteration's own, not the run's so far: a bound between the two
# decides whether the run goes on.
shares=$("$python" -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
rows = c.execute("SELECT birth_proposed + mutation_proposed + death_proposed, "
                 "birth_accepted + mutation_accepted + death_accepted FROM iteration "
                 "ORDER BY iteration").fetchall()
(p1, a1), (p2, a2) = rows
own, run = (a2 - a1) / (p2 - p1), a2 / p2
print(repr((own + run) / 2), 2 if own < run else 3)' "$work/dm/good.db")
cp "$work/dm/good.db" "$work/share.db"
"$program" --resume "$work/share.db" --max-iterations 3 --min-acceptance "${shares% *}" --quiet \
  > "$discard" 2>&1 || problem "the resume with --min-acceptance exited $?"
[ "$(value "$work/share.db" "SELECT count(*) FROM iteration")" = "${shares#* }" ] \
  || problem "--min-acceptance ${shares% *} on resume judges the run's share, not the iteration's"

[ "$fail" -eq 0 ] && echo "owner tests: all checks passed"
exit "$fail"
