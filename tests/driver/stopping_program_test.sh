#!/usr/bin/env bash
# Stopping rules: each ends a small run at the first iteration boundary where
# it holds, worked out here from the records of the run that had none; the
# run closes there and says which rule ended it. A run a budget ended,
# resumed without the budget, prints and writes what the run that never had
# one does, in both layouts and on another thread count; --finish closes an
# interrupted run where it stands, as an iteration limit at that point
# would have; on several processes the first decides and all follow.
program=$1
mpi_program=${2:-}
. "$(dirname "$0")/program_test_lib.sh"
small=(--particles 60 --population-limit 1500 --types 20 --diversity 0.9 --target-tolerance 0.05
       --quiet)
lines() { awk '$0 == " " { exit } { n++ } END { print n + 0 }' "$1"; }  # progress lines

# The run without rules, and its records: tolerance, simulations, each
# iteration's share of accepted moves, and the fall of its tolerance as a
# share and in absolute terms.
"$program" "${small[@]}" --db "$work/full.db" --output "$work/full.csv" > "$work/full.out" 2> "$discard" \
  || problem "the run without rules exited $?"
"$python" - "$work/full.db" > "$work/records" << 'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT tolerance, simulations, birth_proposed + mutation_proposed + death_proposed, "
                  "birth_accepted + mutation_accepted + death_accepted FROM iteration "
                  "ORDER BY iteration").fetchall()
tolerance, proposed, accepted = 10.0, 0, 0
for t, (eps, sims, p, a) in enumerate(rows, 1):
    share = (a - accepted) / (p - proposed) if p > proposed else 0.0
    print(t, repr(eps), sims, repr(share), repr((tolerance - eps) / tolerance), repr(tolerance - eps))
    tolerance, proposed, accepted = eps, p, a
EOF
[ "$(wc -l < "$work/records")" -ge 8 ] || problem "the run without rules has too few iterations to tell"

# Each rule, with the iteration it must stop at: the first whose record
# meets it. The tolerance-drop rule does not judge a fall of the fall-back
# step, 1e-6 (which this run takes at its fifth iteration).
first() { awk "$1 { print \$1; exit }" "$work/records"; }
while read -r rule value condition; do
  expected=$(first "$condition")
  "$program" "${small[@]}" "--$rule" "$value" --output "$work/$rule.csv" > "$work/$rule.out" 2> "$work/$rule.err" \
    || problem "--$rule $value exited $?"
  [ "$(lines "$work/$rule.out")" = "$expected" ] \
    || problem "--$rule $value stopped after $(lines "$work/$rule.out") iterations, not $expected"
  grep -qx "# stopped by = $rule" "$work/$rule.csv" || problem "--$rule: the CSV does not say it stopped the run"
  grep -q "stopped by --$rule after $expected iteration" "$work/$rule.err" || problem "--$rule: no note on standard error"
  # The lines before the stop are the run's without rules.
  cmp -s <(head -n "$expected" "$work/$rule.out") <(head -n "$expected" "$work/full.out") \
    || problem "--$rule changed the iterations before its stop"
done << 'EOF'
max-iterations 3 $1 >= 3
max-simulations 2000 $3 >= 2000
max-seconds 0.000001 $1 >= 1
min-acceptance 0.3 $4 < 0.3
min-tolerance-drop 0.02 $5 < 0.02 && $6 > 1.000001e-6
EOF

# A run that meets a step of 1e-6: the quantile lands on the tolerance
# before, so the tolerance falls by the least step that drops the point mass
# there (the small run above, at its fifth iteration). The rule stops at the
# first fall of the quantile rule's below the share, never on such a step;
# every progress line shows a tolerance other than the line before it, and
# the stop message gives the fall it judged.
steps=("${small[@]}" --max-iterations 12)
"$program" "${steps[@]}" --db "$work/steps.db" > "$work/steps.out" 2> "$discard" \
  || problem "the run that meets the fall-back step exited $?"
"$python" - "$work/steps.db" > "$work/steps.records" << 'EOF'
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT tolerance FROM iteration ORDER BY iteration").fetchall()
tolerance = 10.0
for t, (eps,) in enumerate(rows, 1):
    print(t, repr((tolerance - eps) / tolerance), "step" if tolerance - eps <= 1.000001e-6 else "quantile")
    tolerance = eps
EOF
first_step=$(awk '$3 == "step" { print $1; exit }' "$work/steps.records")
expected=$(awk '$3 == "quantile" && $2 < 0.05 { print $1; exit }' "$work/steps.records")
[ -n "$first_step" ] && [ -n "$expected" ] && [ "$first_step" -lt "$expected" ] \
  || problem "the run meets no fall-back step before a small fall of the quantile rule: $(tr '\n' ' ' < "$work/steps.records")"
"$program" "${steps[@]}" --min-tolerance-drop 0.05 > "$work/steps_rule.out" 2> "$work/steps_rule.err" \
  || problem "--min-tolerance-drop on the fall-back steps exited $?"
[ "$(lines "$work/steps_rule.out")" = "$expected" ] \
  || problem "--min-tolerance-drop stopped after $(lines "$work/steps_rule.out") iterations, not $expected (the fall-back step is at $first_step)"
grep -Eq "stopped by --min-tolerance-drop after $expected iterations .*; the quantile rule lowered it from [0-9.]+ to [0-9.]+, by [0-9.]+ %, less than 5 %" \
  "$work/steps_rule.err" || problem "the stop message does not give the fall: $(cat "$work/steps_rule.err")"
[ -z "$(awk '$0 == " " { exit } { print $2 }' "$work/steps.out" | uniq -d)" ] \
  || problem "two iterations in a row print the same tolerance: $(awk '$0 == " " { exit } { print $2 }' "$work/steps.out" | tr '\n' ' ')"

# A budget lifted on resume: the run goes on from the boundary where the
# budget ended it, to what the run without one prints and writes; in the
# per-particle layout, on another thread count too.
resume_lifted() {  # NAME RESUME-OPTIONS -- RUN-OPTIONS
  local name=$1 again=$2
  shift 3
  "$program" "$@" --output "$work/$name.ref.csv" > "$work/$name.ref" 2> "$discard" || problem "$name: reference exited $?"
  "$program" "$@" --max-simulations 2000 --db "$work/$name.db" > "$discard" 2>&1 || problem "$name: budgeted run exited $?"
  # shellcheck disable=SC2086
  "$program" --resume "$work/$name.db" --max-simulations 0 $again --output "$work/$name.csv" \
    > "$work/$name.out" 2> "$work/$name.err" || problem "$name: resume exited $?: $(cat "$work/$name.err")"
  cmp -s <(body "$work/$name.out") <(body "$work/$name.ref") \
    || problem "$name: the resumed run without a budget prints other lines than the run that never had one"
  cmp -s <(grep -v '^# max-simulations' "$work/$name.csv") <(grep -v '^# max-simulations' "$work/$name.ref.csv") \
    || problem "$name: the resumed run writes another sample"
  grep -qx '# stopped by = target' "$work/$name.csv" || problem "$name: the resumed run did not end at the target"
}
resume_lifted single "" -- "${small[@]}"
resume_lifted per_particle "--threads 5" -- "${small[@]}" --streams per-particle --threads 2

# The same budget again: the stored result, not a new run.
"$program" --resume "$work/single.db" --max-simulations 7680 > "$work/again.out" 2> "$work/again.err" \
  || problem "resuming a finished run exited $?"
grep -q "finished run" "$work/again.err" || problem "a finished run resumed with a budget it met is run again"

# --finish: an interrupted run closed where it stands, as an iteration limit
# at that boundary would have closed it.
cut=(--particles 400 --population-limit 1500 --types 20 --diversity 0.9 --target-tolerance 0.05 --quiet)
"$program" "${cut[@]}" --db "$work/cut.db" > "$discard" 2>&1 &
pid=$!
while kill -0 "$pid" 2> "$discard" && [ "$(rows_of "$work/cut.db" iteration)" -lt 2 ]; do sleep 0.02; done
kill -TERM "$pid"
wait "$pid"
stored=$("$python" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM iteration").fetchone()[0])' "$work/cut.db")
"$program" --resume "$work/cut.db" --finish --output "$work/finish.csv" > "$work/finish.out" 2> "$work/finish.err" \
  || problem "--finish exited $?: $(cat "$work/finish.err")"
"$program" "${cut[@]}" --max-iterations "$stored" > "$work/limit.out" 2> "$discard"
cmp -s <(body "$work/finish.out") <(body "$work/limit.out") \
  || problem "--finish after $stored iterations prints other lines than --max-iterations $stored"
grep -qx '# stopped by = finish' "$work/finish.csv" || problem "--finish: the CSV does not say so"
"$program" --resume "$work/cut.db" --finish > "$discard" 2> "$work/x.err"
[ $? -eq 2 ] && grep -q "finished run" "$work/x.err" || problem "--finish on a finished run is not refused"
"$program" "${small[@]}" --finish > "$discard" 2> "$work/x.err"
[ $? -eq 2 ] && grep -q -- "--resume" "$work/x.err" || problem "--finish without --resume is not refused"

# Several processes: the first decides the stop, and all stop at the same
# boundary, printing what one process prints.
if [ -n "$mpi_program" ] && command -v mpirun > "$discard"; then
  launch=(mpirun --oversubscribe --bind-to none)
  [ "$(id -u)" -eq 0 ] && launch+=(--allow-run-as-root)
  "$program" "${small[@]}" --streams per-particle --max-simulations 2000 > "$work/one.out" 2> "$discard"
  "${launch[@]}" -n 2 "$mpi_program" "${small[@]}" --streams per-particle --threads 2 \
    --max-simulations 2000 > "$work/two.out" 2> "$discard" || problem "a budget on 2 ranks exited $?"
  cmp -s <(body "$work/one.out") <(body "$work/two.out") || problem "a budget on 2 ranks stops elsewhere"
fi

[ "$fail" -eq 0 ] && echo "stopping tests: all checks passed"
exit "$fail"
