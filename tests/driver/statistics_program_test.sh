#!/usr/bin/env bash
# The statistics of the type spectrum from the command line: what is
# refused, the scales a run records (its CSV, its history with every stored
# population), a run cut back in its middle resumed to the uninterrupted
# digits in both layouts on another thread count, scales given, and
# simulate's columns of the chosen statistics.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
query() {  # DB SQL: the first column of the first row
  "$python" -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])' "$1" "$2"
}

printf '9 4 2 1 1 1 1\n3 2 1\n' > "$work/sample.txt"
stats=types,diversity,spectrum,largest,entropy

# Refused with status 2, one line naming what is wrong, nothing written.
while IFS='|' read -r args named; do
  # shellcheck disable=SC2086
  "$program" $args --output "$work/refused.csv" > "$work/refused.out" 2> "$work/refused.err"
  status=$?
  [ "$status" -eq 2 ] || problem "'$args' exited $status, not 2"
  [ "$(wc -l < "$work/refused.err")" -eq 1 ] || problem "'$args': not one line: $(cat "$work/refused.err")"
  grep -q -- "$named" "$work/refused.err" || problem "'$args': '$named' not in: $(cat "$work/refused.err")"
  [ ! -s "$work/refused.out" ] && [ ! -e "$work/refused.csv" ] || problem "'$args' wrote something"
done << EOF
--statistics types,singletons --types 10 --diversity 0.8|--types-file FILE
--statistics entropy|a statistic of the type counts
--statistics types,bin3|'bin3' is not a statistic
--statistics types,spectrum,doubletons --types-file $work/sample.txt|doubletons is named twice
--statistics types,singletons --distance plain --types-file $work/sample.txt|--distance: 'plain'
--statistics types,singletons --scales 1 --types-file $work/sample.txt|1 scales for 2 statistics
--scales 1,2|accepted with --distance scaled
--statistics types,singletons --scales 1,-2 --types-file $work/sample.txt|--scales
EOF

# A run of each layout to its end, with its history.
# (The adaptive sampler reaches 0.5 in one iteration: 0.3 gives it five,
# to cut back below.)
model=(--types-file "$work/sample.txt" --sample-size 25 --population-limit 300
       --statistics "$stats" --particles 60 --quiet)
for layout in single per-particle; do
  sampler=(--streams single --target-tolerance 0.5)
  [ "$layout" = per-particle ] \
    && sampler=(--streams per-particle --method adaptive --threads 1 --target-tolerance 0.3)
  "$program" "${model[@]}" "${sampler[@]}" --db "$work/$layout.db" --output "$work/$layout.csv" \
    > "$work/$layout.out" 2> "$work/$layout.err" || problem "$layout exited $?: $(cat "$work/$layout.err")"
  grep -q '^# stopped by = target$' "$work/$layout.csv" || problem "$layout: did not reach the target"
  grep -q '^# distance = scaled (default)$' "$work/$layout.csv" \
    || problem "$layout: the CSV does not record the scaled distance as the default"
  scales=$(sed -n 's/^# distance scales = \([^ ]*\) .*/\1/p' "$work/$layout.csv")
  [ "$(echo "$scales" | tr ',' '\n' | wc -l)" -eq 11 ] || problem "$layout: scales '$scales'"
  # Every stored population carries the same eleven scales, the CSV's.
  [ "$(query "$work/$layout.db" "SELECT count(DISTINCT iteration) FROM scale")" \
      = "$(query "$work/$layout.db" "SELECT count(DISTINCT iteration) FROM particle")" ] \
    || problem "$layout: a stored population without its scales"
  [ "$(query "$work/$layout.db" "SELECT count(DISTINCT scale) FROM scale WHERE statistic = 'largest'")" = 1 ] \
    || problem "$layout: the scales change between populations"
  largest=$(echo "$scales" | cut -d, -f10)
  [ "$(query "$work/$layout.db" "SELECT scale FROM scale WHERE statistic = 'largest' LIMIT 1")" \
      = "$("$python" -c "print(float('$largest'))")" ] || problem "$layout: the history's scale is not the CSV's"
  [ "$(query "$work/$layout.db" "SELECT count(*) FROM informed")" = 6 ] \
    || problem "$layout: the history does not say what the sample informs"
done

# What the data inform, in words: a target above every distance leaves the
# posterior the prior, not informed in any rate or ratio; the data above
# inform mutation/birth (a word of a contraction measured on 60 particles:
# the single stream's digits say informed, at 0.84; the order-free draw's
# other digits, near the word's bound of 0.75, at least weakly).
"$program" --method adaptive --types 10 --diversity 0.8 --population-limit 100 \
  --start-tolerance 1e9 --target-tolerance 1e8 --particles 1000 --streams per-particle \
  --output "$work/prior.csv" --quiet > "$discard" 2>&1 || problem "the prior's run exited $?"
[ "$(grep -c '^# contraction of .* (not informed;' "$work/prior.csv")" -eq 6 ] \
  || problem "a posterior that is the prior: $(grep '^# contraction' "$work/prior.csv")"
grep -q '^# contraction of mutation/birth = .* (informed;' "$work/single.csv" \
  || problem "informative data: $(grep '^# contraction' "$work/single.csv")"
grep -Eq '^# contraction of mutation/birth = .* \((weakly )?informed;' "$work/per-particle.csv" \
  || problem "informative data, per particle: $(grep '^# contraction' "$work/per-particle.csv")"

# Cut back to an iteration in the middle (as a kill leaves it), resumed on
# another thread count: the uninterrupted output and CSV.
for layout in single per-particle; do
  cp "$work/$layout.db" "$work/cut.db"
  rm -f "$work/cut.db-wal" "$work/cut.csv"
  cut_history "$work/cut.db"
  threads=()
  [ "$layout" = per-particle ] && threads=(--threads 3)
  "$program" --resume "$work/cut.db" "${threads[@]}" --output "$work/cut.csv" > "$work/cut.out" \
    2> "$work/cut.err" || problem "$layout cut: resume exited $?: $(cat "$work/cut.err")"
  cmp -s <(body "$work/cut.out") <(body "$work/$layout.out") \
    || problem "$layout cut: the resumed output differs"
  cmp -s "$work/cut.csv" "$work/$layout.csv" || problem "$layout cut: the resumed CSV differs"
  # A scale or what the sample informs, damaged or edited in the finished
  # run or in the one cut back, is refused before anything runs: status 2,
  # one line naming what holds it, the file as it was.
  rm -f "$work/cut_again.db"-*
  cp "$work/$layout.db" "$work/cut_again.db"
  cut_history "$work/cut_again.db"
  ulp='(1 + 2.220446049250313e-16)'
  last='(SELECT max(iteration) FROM scale)'
  while IFS='|' read -r file change command named; do
    rm -f "$work/damaged.db"-*
    cp "$work/$file.db" "$work/damaged.db"
    "$python" -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1]); db.execute(sys.argv[2]); db.commit()' "$work/damaged.db" "$change"
    before=$(md5sum < "$work/damaged.db")
    # shellcheck disable=SC2086
    "$program" $command "$work/damaged.db" > "$discard" 2> "$work/damaged.err"
    status=$?
    [ $status -eq 2 ] && [ "$(wc -l < "$work/damaged.err")" -eq 1 ] \
      && grep -q -- "table $named" "$work/damaged.err" \
      || problem "$layout, $file: '$change' ($command): status $status: $(cat "$work/damaged.err")"
    [ "$(md5sum < "$work/damaged.db")" = "$before" ] || problem "$layout, $file: '$change' changed the file"
  done << EOF_TABLE
$layout|UPDATE scale SET scale = -1 WHERE statistic = 'entropy'|--resume|scale, field scale
$layout|UPDATE scale SET scale = scale * $ulp WHERE statistic = 'entropy' AND iteration = $last|--resume|run, field final_sum
$layout|UPDATE scale SET scale = 2 * scale WHERE statistic = 'types'|simulate --replicates 1 --from|run, field final_sum
$layout|UPDATE informed SET contraction = 0.5 WHERE quantity = 'death'|--resume|run, field final_sum
$layout|UPDATE informed SET word = 'informed' WHERE quantity = 'birth'|simulate --replicates 1 --from|run, field final_sum
cut_again|UPDATE scale SET scale = scale * $ulp WHERE statistic = 'largest' AND iteration = $last|--resume|checkpoint, field population_sum
cut_again|UPDATE scale SET scale = 2 * scale WHERE statistic = 'types'|--resume|checkpoint, field population_sum
EOF_TABLE
done

# Scales given: the run scores with them from its prior draw on.
given=3,0.01,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.05,0.2
"$program" "${model[@]}" --streams per-particle --method adaptive --target-tolerance 0.5 --scales "$given" \
  --output "$work/given.csv" > "$discard" 2> "$work/given.err" || problem "given scales exited $?"
grep -q "^# distance scales = $given " "$work/given.csv" \
  || problem "the given scales are not those the run recorded"

# simulate --from a run's sample writes the chosen statistics beyond types
# and diversity, and the distance with the run's scales; from its history
# the same rows.
"$program" simulate --from "$work/per-particle.csv" --replicates 2 --output "$work/sims.csv" \
  2> "$discard" || problem "simulate --from the CSV exited $?"
"$program" simulate --from "$work/per-particle.db" --replicates 2 --output "$work/sims_db.csv" \
  2> "$discard" || problem "simulate --from the history exited $?"
grep -q '^simulation,particle,birth,mutation,death,types,diversity,individuals,events,died_out,singletons,doubletons,bin3-4,bin5-8,bin9-16,bin17-32,bin33+,largest,entropy,distance$' \
  "$work/sims.csv" || problem "simulate's columns: $(grep -v '^#' "$work/sims.csv" | head -n 1)"
cmp -s <(grep -v '^#' "$work/sims.csv") <(grep -v '^#' "$work/sims_db.csv") \
  || problem "simulate --from the history gives other rows than from the CSV"
# A CSV names its types file, whose counts the statistics need: moved away,
# simulate --from the CSV is refused, and the history still serves.
mv "$work/sample.txt" "$work/moved.txt"
"$program" simulate --from "$work/per-particle.csv" --replicates 1 --output "$work/moved.csv" \
  2> "$work/moved.err"
[ $? -eq 2 ] && grep -q "the run's history" "$work/moved.err" \
  || problem "a CSV whose types file moved was not refused: $(cat "$work/moved.err")"
"$program" simulate --from "$work/per-particle.db" --replicates 2 --output "$work/moved_db.csv" \
  2> "$discard" && cmp -s <(grep -v '^#' "$work/sims.csv") <(grep -v '^#' "$work/moved_db.csv") \
  || problem "simulate --from the history needs the types file"
mv "$work/moved.txt" "$work/sample.txt"
# Without a run's scales there is no distance, only the statistics.
"$program" simulate --birth 1 --mutation 0.2 --death 0.1 --replicates 3 --population-limit 50 \
  --types-file "$work/sample.txt" --statistics types,largest --output "$work/nodist.csv" 2> "$discard" \
  || problem "simulate with statistics and no scales exited $?"
grep -v '^#' "$work/nodist.csv" | head -n 1 | grep -q ',died_out,largest$' \
  || problem "simulate without scales: $(grep -v '^#' "$work/nodist.csv" | head -n 1)"

exit $fail
