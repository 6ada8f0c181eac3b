#!/usr/bin/env bash
# Data whose extinct distance lies above the target: the population crosses
# the point mass of extinct distances and reaches the target with no
# iteration left without a live particle, in both layouts and with either
# correction, or the run ends with exit 1 and one message; no final rate
# runs off. A run killed inside a crossing resumes to the uninterrupted
# digits, and the per-particle layout prints the same on any thread count.
# The CSV and the history say what the sample rests on.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
query() {  # DB SQL: the first column of the first row
  "$python" -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])' "$1" "$2"
}
# The largest final rate a run can honestly hold here: the priors put all
# but 1e-40 of their mass far below it.
bound=100
rates_bounded() {  # CSV: every rate finite, above 0 and below the bound
  awk -F, -v bound="$bound" '!/^#/ && NR > 1 && $1 != "birth" {
      for (k = 1; k <= 3; k++) if (!($k > 0 && $k < bound)) bad = 1 }
    END { exit bad }' "$1"
}
header() { sed -n "s/^# $2 = \([0-9]*\)$/\1/p" "$1"; }  # CSV NAME

# The reproduction: 100 particles, extinct distance 0.5333 above the
# target 0.3.
repro=(--types 10 --diversity 0.8 --population-limit 500 --types-scale 30
       --target-tolerance 0.3 --seed 1 --quiet)
for layout in single per-particle; do
  name=repro_$layout
  "$program" "${repro[@]}" --streams "$layout" --threads 1 --db "$work/$name.db" \
    --output "$work/$name.csv" > "$work/$name.out" 2> "$work/$name.err" \
    || problem "$name exited $?: $(cat "$work/$name.err")"
  grep -q '^# stopped by = target$' "$work/$name.csv" || problem "$name: did not reach the target"
  rates_bounded "$work/$name.csv" || problem "$name: a final rate outside (0, $bound)"
  [ "$(query "$work/$name.db" "SELECT min(live) FROM iteration")" -gt 0 ] \
    || problem "$name: an iteration ended without a live particle"
  steps=$(query "$work/$name.db" "SELECT count(*) FROM iteration WHERE crossing_alpha IS NOT NULL")
  [ "$steps" -ge 2 ] || problem "$name: no crossing ($steps steps)"
  [ "$(query "$work/$name.db" "SELECT count(*) FROM iteration WHERE crossing_alpha = 0")" -ge 1 ] \
    || problem "$name: a crossing that never reached alpha 0"
  # alpha never falls to less than half of what it was within a crossing.
  [ "$(query "$work/$name.db" "SELECT count(*) FROM iteration a JOIN iteration b
        ON b.iteration = a.iteration + 1 WHERE a.crossing_alpha > 0
        AND b.crossing_alpha > 0 AND b.crossing_alpha < a.crossing_alpha / 2")" -eq 0 ] \
    || problem "$name: alpha more than halved in one step"
  distinct=$(header "$work/$name.csv" "distinct particles")
  fewest=$(header "$work/$name.csv" "fewest live particles")
  [ -n "$distinct" ] && [ "$distinct" -ge 1 ] && [ "$distinct" -le 100 ] \
    || problem "$name: distinct particles '$distinct' in the CSV"
  [ -n "$fewest" ] && [ "$fewest" -ge 10 ] && [ "$fewest" -le 100 ] \
    || problem "$name: fewest live particles '$fewest' in the CSV, below the floor of 10"
  [ "$(query "$work/$name.db" "SELECT distinct_particles || ' ' || fewest_live FROM run")" \
      = "$distinct $fewest" ] || problem "$name: the history's counts are not the CSV's"
  # The two lines come right after the died-out share.
  grep -A2 '^# died-out share' "$work/$name.csv" | sed -n 2,3p | cut -d' ' -f2-3 \
    | tr '\n' ' ' | grep -q '^distinct particles fewest live ' \
    || problem "$name: the new header lines are not after the died-out share"
done

# The same digits on three threads; and after a kill inside the crossing
# (the history cut back to a step of it, status running), --resume prints
# the uninterrupted output and writes its CSV, on another thread count.
"$program" "${repro[@]}" --streams per-particle --threads 3 > "$work/threads.out" 2> "$discard" \
  || problem "three threads exited $?"
cmp -s <(body "$work/threads.out") <(body "$work/repro_per-particle.out") \
  || problem "three threads print other numbers than one"
for layout in single per-particle; do
  name=repro_$layout
  rm -f "$work/cut.db" "$work/cut.csv"
  cp "$work/$name.db" "$work/cut.db"
  "$python" - "$work/cut.db" << 'EOF_PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
steps = [r[0] for r in db.execute(
    "SELECT iteration FROM iteration WHERE crossing_alpha > 0 ORDER BY iteration")]
cut = steps[len(steps) // 2]
for table in ("iteration", "particle", "distance", "checkpoint"):
    db.execute(f"DELETE FROM {table} WHERE iteration > ?", (cut,))
db.execute("UPDATE run SET status = 'running', ended_at = NULL, iterations = NULL, "
           "final_sum = NULL")
db.commit()
assert db.execute("SELECT crossing_alpha FROM checkpoint ORDER BY iteration DESC").fetchone()[0] > 0
EOF_PY
  reseal "$work/cut.db"
  threads=()
  [ "$layout" = per-particle ] && threads=(--threads 2)
  "$program" --resume "$work/cut.db" "${threads[@]}" --output "$work/cut.csv" > "$work/cut.out" \
    2> "$work/cut.err" || problem "$name cut inside the crossing: resume exited $?"
  cmp -s <(body "$work/cut.out") <(body "$work/$name.out") \
    || problem "$name cut inside the crossing: the resumed output differs"
  cmp -s "$work/cut.csv" "$work/$name.csv" \
    || problem "$name cut inside the crossing: the resumed CSV differs"
done

# Data sets with the extinct distance above the target, in both layouts and
# with both corrections: every run ends at the target, or with exit 1 and
# the one message; none ends otherwise.
while read -r types diversity limit death; do
  for layout in single per-particle; do
    for correction in reference exact; do
      name="t${types}_d${diversity}_l${limit}_${layout}_${correction}"
      "$program" --types "$types" --diversity "$diversity" --population-limit "$limit" \
        --types-scale 30 --target-tolerance 0.3 --death-prior "$death" --particles 60 \
        --streams "$layout" --mutation-correction "$correction" --quiet \
        --output "$work/$name.csv" > "$discard" 2> "$work/$name.err"
      status=$?
      if [ "$status" -eq 0 ]; then
        grep -q '^# stopped by = target$' "$work/$name.csv" \
          || problem "$name: exit 0 off the target"
        rates_bounded "$work/$name.csv" || problem "$name: a final rate outside (0, $bound)"
      elif [ "$status" -eq 1 ]; then
        [ "$(grep -c '^abc_smc: ' "$work/$name.err")" -eq 1 ] \
          && grep -q 'could not cross .*accepted: --on-extinction resimulate' "$work/$name.err" \
          || problem "$name: exit 1 without the one message: $(cat "$work/$name.err")"
        [ -e "$work/$name.csv" ] && problem "$name: a failed run wrote its CSV"
      else
        problem "$name: exit status $status: $(cat "$work/$name.err")"
      fi
    done
  done
done << 'EOF'
10 0.8 500 8.641531193626376,43.644096937506944
5 0.6 300 8.641531193626376,43.644096937506944
20 0.9 300 8.641531193626376,43.644096937506944
10 0.8 100 30,3
EOF

# A crossing that cannot be made (deaths far above births under the prior):
# exit 1 and one message naming the extinct distance, the tolerance reached
# and what to do; no CSV; the history keeps the iteration before the
# crossing, marked failed, and --resume --finish closes it there.
hopeless=(--types 10 --diversity 0.8 --population-limit 100 --types-scale 30
          --target-tolerance 0.3 --death-prior 100,5 --particles 50 --seed 1 --quiet)
"$program" "${hopeless[@]}" --db "$work/hopeless.db" --output "$work/hopeless.csv" \
  > "$discard" 2> "$work/hopeless.err"
[ $? -eq 1 ] || problem "the hopeless crossing did not exit 1"
[ "$(wc -l < "$work/hopeless.err")" -eq 1 ] || problem "the hopeless crossing: not one line"
for part in 'extinct distance 0.533333' 'stopped at tolerance 0.533334' \
            '--on-extinction resimulate' \
            'a --target-tolerance above 0.533333' 'more --particles' 'keeps its iteration' \
            "--resume '$work/hopeless.db' --finish closes the run there"; do
  grep -qF -- "$part" "$work/hopeless.err" \
    || problem "the message lacks '$part': $(cat "$work/hopeless.err")"
done
[ -e "$work/hopeless.csv" ] && problem "the hopeless crossing wrote a CSV"
# Without a history, the message says what one would have kept.
"$program" "${hopeless[@]}" > "$discard" 2> "$work/hopeless_nodb.err"
grep -qF -- "a history (--db FILE) would have kept the iterations so far" "$work/hopeless_nodb.err" \
  || problem "the failure without --db does not name the rescue: $(cat "$work/hopeless_nodb.err")"
[ "$(query "$work/hopeless.db" "SELECT status FROM run")" = failed ] || problem "not marked failed"
kept=$(sed -n 's/.*keeps its iteration \([0-9]*\).*/\1/p' "$work/hopeless.err")
[ "$(query "$work/hopeless.db" "SELECT max(iteration) FROM iteration")" = "$kept" ] \
  && [ "$(query "$work/hopeless.db" "SELECT max(iteration) FROM checkpoint")" = "$kept" ] \
  || problem "the history does not end at the kept iteration $kept"
"$program" --resume "$work/hopeless.db" --finish --output "$work/finish.csv" \
  > "$discard" 2> "$discard" \
  || problem "--resume --finish of the failed crossing exited $?"
grep -q '^# stopped by = finish$' "$work/finish.csv" || problem "--finish did not close the run"
# Resumed plainly, the closed run goes on and fails in the crossing again:
# the history keeps the closed run, finished, with its final sample.
closed() {  # DB: status, stopping rule, particle rows, last particle iteration
  query "$1" "SELECT r.status || '|' || r.stopped_by || '|' || count(*) || '|' || max(p.iteration)
              FROM run r, particle p"
}
before=$(closed "$work/hopeless.db")
"$program" --resume "$work/hopeless.db" > "$discard" 2> "$work/reopen.err"
[ $? -eq 1 ] || problem "the reopened hopeless crossing did not exit 1"
grep -qF 'keeps the finished run it held' "$work/reopen.err" \
  || problem "the reopened crossing's message: $(cat "$work/reopen.err")"
[ "$(closed "$work/hopeless.db")" = "$before" ] \
  || problem "the reopened crossing changed the closed history $before:" \
             "$(closed "$work/hopeless.db")"
# A start below every distance of the prior draw: no crossing can help, so
# the one message names the nearest distance and asks for a higher start.
"$program" --particles 40 --population-limit 1500 --types 20 --diversity 0.9 --types-scale 1 \
  --target-tolerance 0.5 --quiet --output "$work/low.csv" > "$discard" 2> "$work/low.err"
[ $? -eq 1 ] || problem "a start below every distance did not exit 1"
grep -qx 'abc_smc: no replicate of the prior draw lies below the start tolerance 10 (the nearest is at 20.1); accepted: a --start-tolerance above 20.1' "$work/low.err" \
  || problem "a start below every distance: $(cat "$work/low.err")"
[ -e "$work/low.csv" ] && problem "a start below every distance wrote a CSV"

exit "$fail"
