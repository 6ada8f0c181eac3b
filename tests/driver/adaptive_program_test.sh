#!/usr/bin/env bash
# --method adaptive as a program: the same digits on 1, 2, 3 and 7 threads
# in the per-particle layout, on data whose extinct distance lies above the
# target (the run must bridge it; with the importance stage and with moves
# to the end), with a sample and survival, and with more particles than
# the importance stage's mixtures hold normals; the same
# digits twice in the single stream; every choice recorded in the CSV header
# and the history, the simulations counted the same in both and on standard
# error; a run killed after its first iteration, one killed inside its
# importance stage, and one a simulation budget ended, resume to the
# uninterrupted digits; settings that do not belong to
# it refused; a population with nothing below the start tolerance fails.
# (Its runs on several ranks are in mpi_program_test.sh.)
program=$1
. "$(dirname "$0")/program_test_lib.sh"

# The extinct distance |0.8 - 1| + 10/30 = 0.5333 lies above the target 0.3.
crossing=(--method adaptive --types 10 --diversity 0.8 --population-limit 500 --types-scale 30
          --target-tolerance 0.3)
bridge=("${crossing[@]}" --particles 400)
moves=("${crossing[@]}" --particles 300 --last-stage moves)
model=(--method adaptive --types 20 --diversity 0.9 --population-limit 1500 --target-tolerance 0.1
       --sample-size 100 --on-extinction resimulate --particles 120)
# More particles than the stage's mixtures hold normals (1000).
capped=(--method adaptive --types 10 --diversity 0.8 --population-limit 60 --types-scale 30
        --target-tolerance 0.3 --particles 1200)
for name in bridge model moves capped; do
  declare -n opts=$name
  for threads in 1 2 3 7; do
    "$program" "${opts[@]}" --streams per-particle --threads "$threads" --quiet \
      > "$work/${name}_t$threads" 2> "$work/${name}_t$threads.err" \
      || problem "$name, $threads threads: exit status $?: $(cat "$work/${name}_t$threads.err")"
    cmp -s <(body "$work/${name}_t1") <(body "$work/${name}_t$threads") \
      || problem "$name: $threads threads print other numbers than 1"
  done
done
# The bridge was crossed: the last tolerance printed is the target.
[ "$(awk 'NF == 9 { t = $2 } END { print t }' "$work/bridge_t1")" = 0.3 ] \
  || problem "the bridged run did not reach the target"

"$program" "${bridge[@]}" --quiet > "$work/single_a" 2> "$discard" \
  || problem "single stream: exit $?"
"$program" "${bridge[@]}" --quiet > "$work/single_b" 2> "$discard"
cmp -s <(body "$work/single_a") <(body "$work/single_b") \
  || problem "the single stream printed other numbers on a second run"

# What it records; the report tool reads it (sample, output and history).
report=$(dirname "$0")/../../tools/abc_smc_report
"$program" "${bridge[@]}" --streams per-particle --threads 2 --quiet --output "$work/s.csv" \
  --db "$work/s.db" > "$work/s.out" 2> "$work/s.err" || problem "recorded run: exit status $?"
for line in '# method = adaptive' '# ess-keep = 0.5 (default)' '# unmoved-share = 0.5 (default)' \
            '# max-moves = 200 (default)' '# replicates = 1 (default)' \
            '# mutation-correction = exact (default)' '# early-decision = on (default)' \
            '# resample-below = 1 (default)' '# last-stage = importance (default)' \
            '# max-draws = 1000 (default)' '# type-draw = uniform (default)'; do
  grep -qxF -- "$line" "$work/s.csv" || problem "the CSV lacks '$line'"
done
grep -q '^# quantile' "$work/s.csv" && problem "the CSV records the reference sampler's quantile"
# With moves to the end the moves make the sample and leave fewer unmoved.
"$program" "${moves[@]}" --streams per-particle --threads 2 --quiet --output "$work/m.csv" \
  > "$discard" 2>&1 || problem "moves run: exit status $?"
grep -qxF -- '# unmoved-share = 0.1 (default)' "$work/m.csv" \
  || problem "--last-stage moves does not default to an unmoved share of 0.1"
csv_sims=$(sed -n 's/^# simulations = \([0-9]*\) .*/\1/p' "$work/s.csv")
err_sims=$(sed -n 's/^abc_smc: simulations: \([0-9]*\) .*/\1/p' "$work/s.err")
db_sims=$("$python" -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT simulations FROM run").fetchone()[0])' \
  "$work/s.db")
[ -n "$csv_sims" ] && [ "$csv_sims" = "$err_sims" ] && [ "$csv_sims" = "$db_sims" ] \
  || problem "simulations: CSV '$csv_sims', standard error '$err_sims', history '$db_sims'"
for args in "$work/s.out --sample $work/s.csv" "$work/s.db"; do
  # shellcheck disable=SC2086
  "$python" "$report" $args --figure "$work/report.png" > "$work/report.txt" 2> "$work/report.err" \
    || problem "the report tool on $args: $(tail -n 1 "$work/report.err")"
done
# The prior draw alone simulates 400; the moves more.
[ "${csv_sims:-0}" -gt 400 ] || problem "simulations $csv_sims, not above the prior draw's"
"$python" - "$work/s.db" << 'EOF_PY' || problem "the history does not hold the adaptive choices"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
assert db.execute("PRAGMA user_version").fetchone()[0] == 7
settings = dict(db.execute("SELECT name, value FROM setting"))
assert settings["method"] == "adaptive" and settings["ess-keep"] == "0.5", settings
rows = db.execute("SELECT bridge_level, move_scale, moves FROM iteration").fetchall()
assert rows and all(scale > 0 and moves >= 1 for _, scale, moves in rows), rows
assert any(level > 0 for level, _, _ in rows), "no bridge step stored"
# The last iteration is the importance stage: at the target, its batches of
# draws in moves, its widening of 0.75 in move_scale.
last = db.execute("SELECT tolerance, move_scale, moves, reached_target FROM iteration "
                  "ORDER BY iteration DESC LIMIT 1").fetchone()
assert last[0] == 0.3 and last[1] == 0.75 and last[2] >= 1 and last[3] == 1, last
EOF_PY

# Killed after its first stored iteration, it resumes to the same digits
# (a run long enough to be killed while it goes).
"$program" "${bridge[@]}" --streams per-particle --threads 2 --quiet > "$work/whole" 2> "$discard"
long=("${crossing[@]}" --particles 3000)
for layout in per-particle single; do
  threads=2
  [ "$layout" = single ] && threads=1
  "$program" "${long[@]}" --streams "$layout" --threads "$threads" \
    --quiet --db "$work/kill_$layout.db" > "$discard" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2> "$discard" && [ "$(rows_of "$work/kill_$layout.db" iteration)" -lt 1 ]; do
    sleep 0.005
  done
  kill -TERM "$pid" 2> "$discard"
  wait "$pid"
  [ $? -eq 143 ] || problem "$layout: the run to interrupt was not interrupted"
  "$program" "${long[@]}" --streams "$layout" --quiet --db "$work/uncut_$layout.db" \
    > "$work/uncut_$layout" 2> "$discard"
  "$program" --resume "$work/kill_$layout.db" --quiet > "$work/resumed_$layout" 2> "$discard" \
    || problem "$layout: the resumed run exited $?"
  cmp -s <(body "$work/resumed_$layout") <(body "$work/uncut_$layout") \
    || problem "$layout: the resumed run prints other numbers than the uninterrupted one"
done
# Killed inside the importance stage (every iteration before it stored),
# whose batches 3 threads run in one parallel region, it resumes on 7 to
# the same digits.
before_stage=$(( $(rows_of "$work/uncut_per-particle.db" iteration) - 1 ))
"$program" "${long[@]}" --streams per-particle --threads 3 --quiet --db "$work/stage.db" \
  > "$discard" 2>&1 &
pid=$!
while kill -0 "$pid" 2> "$discard" && [ "$(rows_of "$work/stage.db" iteration)" -lt "$before_stage" ]; do
  sleep 0.005
done
kill -TERM "$pid" 2> "$discard"
wait "$pid"
[ $? -eq 143 ] || problem "the run to interrupt in its importance stage was not interrupted"
[ "$(rows_of "$work/stage.db" iteration)" -eq "$before_stage" ] \
  || problem "the kill did not come inside the importance stage"
"$program" --resume "$work/stage.db" --threads 7 --quiet > "$work/resumed_stage" 2> "$discard" \
  || problem "resumed from inside the importance stage: exit $?"
cmp -s <(body "$work/resumed_stage") <(body "$work/uncut_per-particle") \
  || problem "resumed from inside the importance stage: other numbers than the uninterrupted run"

# A budget ends it early; lifted on resume, it goes on to the whole run.
"$program" "${bridge[@]}" --streams per-particle --threads 2 --quiet --max-simulations 3000 \
  --db "$work/budget.db" > "$discard" 2> "$work/budget.err" || problem "budget run: exit $?"
grep -q "stopped by --max-simulations" "$work/budget.err" \
  || problem "the budget did not stop the run"
"$program" --resume "$work/budget.db" --max-simulations 0 --quiet > "$work/lifted" 2> "$discard" \
  || problem "the lifted budget exited $?"
cmp -s <(body "$work/lifted") <(body "$work/whole") \
  || problem "the lifted budget prints other numbers than one run"

# A rule that holds inside the bridge across the extinct distance waits for
# the bridge to end: the population on it is the posterior of no tolerance.
"$program" "${bridge[@]}" --streams per-particle --threads 2 --quiet --max-iterations 3 \
  --db "$work/early.db" > "$discard" 2> "$work/early.err" || problem "--max-iterations 3: exit $?"
grep -q "stopped by --max-iterations" "$work/early.err" \
  || problem "--max-iterations 3 did not stop the run"
grep -Eq "it came due after 3 iterations, on the bridge across the point mass of distances at [0-9.]+, and waited for it to end" \
  "$work/early.err" || problem "the stop did not say that the bridge held it off"
[ "$("$python" -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute(
    "SELECT bridge_level FROM iteration ORDER BY iteration DESC LIMIT 1").fetchone()[0])' \
  "$work/early.db")" = "0.0" ] || problem "a stopping rule closed the run on a bridge"

# refused_as_of_0_3_0 DB WHY WHAT: the history DB, marked as stored by
# version 0.3.0, is refused on resume with status 2 and WHY, and left as it
# was; WHAT names the run in the message of a failure.
refused_as_of_0_3_0() {
  "$python" -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE run SET program_version = ?", ("0.3.0",))
db.commit()' "$1"
  reseal "$1"
  cp "$1" "$1.before"
  "$program" --resume "$1" --max-iterations 0 > "$discard" 2> "$work/err"
  [ $? -eq 2 ] && grep -q "holds a run of abc_smc '0.3.0', whose $2" "$work/err" \
    || problem "$3 was resumed: $(cat "$work/err")"
  cmp -s "$1" "$1.before" || problem "the refused resume changed its history"
}

# The type draw is checked on resume; a stored run that names none drew in
# order, and resumes so: to the digits of one uninterrupted ordered run.
"$program" --resume "$work/early.db" --type-draw ordered > "$discard" 2> "$work/err"
[ $? -eq 2 ] && grep -q "type-draw: 'ordered' contradicts the stored run's 'uniform'" "$work/err" \
  || problem "another --type-draw on resume is not refused: $(cat "$work/err")"
"$program" "${bridge[@]}" --streams per-particle --threads 2 --quiet --type-draw ordered \
  > "$work/ordered" 2> "$discard" || problem "--type-draw ordered: exit $?"
cmp -s <(body "$work/ordered") <(body "$work/whole") \
  && problem "the ordered and the order-free draws printed the same numbers"
"$program" "${bridge[@]}" --streams per-particle --threads 2 --quiet --type-draw ordered \
  --max-iterations 2 --db "$work/unnamed.db" > "$discard" 2>&1 || problem "ordered, 2 iterations: exit $?"
"$python" -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("DELETE FROM setting WHERE name = ?", ("type-draw",))
db.commit()' "$work/unnamed.db"
reseal "$work/unnamed.db"
cp "$work/unnamed.db" "$work/unnamed_old.db"
"$program" --resume "$work/unnamed.db" --max-iterations 0 --quiet > "$work/unnamed" 2> "$discard" \
  || problem "a stored run without a type draw: resume exited $?"
cmp -s <(body "$work/unnamed") <(body "$work/ordered") \
  || problem "a stored run without a type draw did not resume to the ordered draw's digits"
# An adaptive run stored by a version whose importance stage drew from
# other normals would go on with other digits, whatever its type draw:
# refused, its history untouched.
refused_as_of_0_3_0 "$work/unnamed_old.db" \
  "adaptive sampler's importance stage drew its rates from other normals" \
  "an adaptive run of an earlier stage's version"

# An order-free run stored by a version before the event words would go
# on with other words, so other digits: refused, its history untouched; its
# stored result still reads.
cp "$work/early.db" "$work/old.db"
refused_as_of_0_3_0 "$work/old.db" \
  "order-free type draw (--type-draw uniform) took its events from other random words" \
  "an order-free run of an earlier draw's version"
"$program" --resume "$work/old.db" > "$work/old_result" 2> "$discard" \
  || problem "an earlier draw's stored result refused: exit $?"
"$program" --resume "$work/early.db" > "$work/early_result" 2> "$discard"
cmp -s <(body "$work/old_result") <(body "$work/early_result") \
  || problem "an earlier draw's stored result reads otherwise"

# A stored run whose threads' workspaces would not fit the machine is
# refused on resume, its history untouched.
cp "$work/early.db" "$work/big.db"
"$python" -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for name, value in (("population-limit", "100000000"), ("max-events", "1000000000")):
    db.execute("UPDATE setting SET value = ? WHERE name = ?", (value, name))
db.commit()' "$work/big.db"
reseal "$work/big.db"
cp "$work/big.db" "$work/big_before.db"
"$program" --resume "$work/big.db" --threads 1024 --max-iterations 0 > "$discard" 2> "$work/err"
[ $? -eq 2 ] && grep -q "workspaces may take up to 819 GB" "$work/err" \
  || problem "a resumed run beyond the machine's memory: $(cat "$work/err")"
cmp -s "$work/big.db" "$work/big_before.db" || problem "the refused resume changed its history"
# Its stored result needs no workspace.
"$program" --resume "$work/big.db" --threads 1024 > "$discard" 2> "$discard" \
  || problem "a finished run's stored result refused for its memory: exit $?"

# The options a new adaptive run would take are accepted beside --resume
# when they are the stored run's.
"$program" --resume "$work/early.db" --method adaptive --max-iterations 0 --quiet \
  > "$work/named" 2> "$discard" || problem "--resume with its own --method adaptive: exit $?"

# An importance stage cut short by --max-draws: its sample rests on few
# draws, and the note says what would widen it; one batch of 100 draws
# (about one in 200 meets the target at the posterior) meets nothing below
# it: status 1 and why, no sample. (Which seed meets nothing follows the
# draws: with other digits, take another whose batch meets nothing.)
"$program" "${bridge[@]}" --streams per-particle --threads 2 --max-draws 5 --quiet \
  > "$discard" 2> "$work/short.err" || problem "--max-draws 5: exit status $?"
grep -Eq "note: the final sample (holds [0-9]+ distinct particles of 400( and descends from as few as [0-9]+ live particles after a reweighting)?|descends from as few as [0-9]+ live particles of 400 after a reweighting), fewer than a tenth of the particles: its means and spread rest on those few draws and may be far off; a larger --max-draws widens that funnel" \
  "$work/short.err" || problem "a stage cut short by --max-draws: no note, or not one that names what was few: $(grep 'final sample' "$work/short.err")"
"$program" "${crossing[@]}" --particles 100 --seed 3 --streams per-particle --threads 2 \
  --max-draws 1 --output "$work/nohit.csv" > "$discard" 2> "$work/nohit.err"
status=$?
[ "$status" -eq 1 ] || problem "a stage without a hit: exit status $status"
grep -q "the importance stage drew no rates with a replicate below the target 0.3" \
  "$work/nohit.err" || problem "a stage without a hit: no message"
[ -e "$work/nohit.csv" ] && problem "a stage without a hit wrote a sample"

# Refused: one line, status 2.
for args in "--method adaptive --mutation-correction reference" "--method adaptive --quantile 0.5" \
            "--method adaptive --sweeps 2" "--method adaptive --resample-below 0.5" \
            "--ess-keep 0.3" "--method fast" "--method adaptive --last-stage fast" \
            "--method adaptive --max-draws 0" "--last-stage moves" \
            "--method adaptive --last-stage moves --max-draws 5"; do
  # shellcheck disable=SC2086
  "$program" $args > "$work/bad.out" 2> "$work/bad.err"
  status=$?
  [ "$status" -eq 2 ] || problem "$args: exit status $status, expected 2"
  [ "$(wc -l < "$work/bad.err")" -eq 1 ] || problem "$args: not one line on standard error"
done
"$program" --resume "$work/s.db" --method reference > "$discard" 2> "$work/bad.err"
[ $? -eq 2 ] || problem "resuming an adaptive run as the reference sampler was not refused"

# Nothing below the start tolerance: status 1 and why, never a sample.
"$program" --method adaptive --types 300 --diversity 0.9 --types-scale 1 --population-limit 500 \
  --start-tolerance 1 --target-tolerance 0.5 --output "$work/none.csv" > "$discard" \
  2> "$work/none.err"
status=$?
[ "$status" -eq 1 ] || problem "no particle below the start tolerance: exit status $status"
grep -q "no particle has a replicate below the tolerance 1" "$work/none.err" \
  || problem "no particle below the start tolerance: no message"
[ -e "$work/none.csv" ] && problem "no particle below the start tolerance: a sample was written"

[ "$fail" -eq 0 ] && echo "adaptive program tests: all checks passed"
exit "$fail"
