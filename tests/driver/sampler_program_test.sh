#!/usr/bin/env bash
# The sampler's promises seen from the command line: the tolerance falls at
# every iteration, so data sets that once held it for ever reach their
# target; a run says when populations that die out count as hits, and how
# much of its sample rests on them (standard error, the CSV, the history);
# --sweeps moves every particle K times per iteration, is recorded and is
# checked on resume, with the same digits on any thread count.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
query() {  # DB SQL: the rows, one per line, fields joined by commas
  "$python" -c 'import sqlite3, sys
for row in sqlite3.connect(sys.argv[1]).execute(sys.argv[2]):
    print(",".join(repr(x) if isinstance(x, float) else str(x) for x in row))' "$1" "$2"
}

# Data whose quantile sat on the extinct distance, or on a single value of
# one-event simulations, repeated one tolerance without end; each now ends,
# every stored tolerance strictly below the one before.
while read -r name options; do
  # shellcheck disable=SC2086
  timeout 120 "$program" $options --particles 200 --population-limit 1000 --quiet \
    --db "$work/$name.db" > "$discard" 2>&1
  status=$?
  [ "$status" -eq 0 ] || { problem "$name: exit status $status"; continue; }
  query "$work/$name.db" "SELECT tolerance FROM iteration ORDER BY iteration" > "$work/$name.tol"
  awk 'NR > 1 && !($1 < previous) { bad = 1 } { previous = $1 } END { exit bad }' "$work/$name.tol" \
    || problem "$name: a tolerance did not fall below the one before"
  [ "$(query "$work/$name.db" "SELECT max(reached_target) FROM iteration")" = 1 ] \
    || problem "$name: the target was not reached"
done << 'EOF'
types20 --types 20 --diversity 0.8
types100 --types 100 --diversity 0.95
types200 --types 200 --diversity 0.97
quantile50 --types 41 --diversity 0.87 --quantile 0.5
quantile90 --types 41 --diversity 0.87 --quantile 0.9
one_event --max-events 1
EOF

# The reference data: the extinct distance 0.03936 lies below the target
# 0.04, which a note says at the start; at the end a second note, the CSV
# and the history give the share of replicates that died out, alike.
small=(--particles 50 --population-limit 1500 --types 328 --diversity 0.99344 --quiet)
"$program" "${small[@]}" --output "$work/ref.csv" --db "$work/ref.db" > "$discard" 2> "$work/ref.err" \
  || problem "the reference data exited $?"
[ "$(grep -c '^abc_smc: note: ' "$work/ref.err")" -eq 2 ] || problem "not two notes: $(cat "$work/ref.err")"
head -n 1 "$work/ref.err" | grep -q "dies out scores the distance 0.03936.*below the target tolerance 0.04" \
  || problem "the first note does not name the extinct distance and the target"
share=$(sed -n 's/^# died-out share = \([0-9.e-]*\) .*/\1/p' "$work/ref.csv")
[ -n "$share" ] || problem "the CSV does not record the died-out share"
stored=$(query "$work/ref.db" "SELECT died_out_share FROM run")
awk -v a="$share" -v b="$stored" 'BEGIN { exit !(a > 0 && a <= 1 && (a - b < 1e-6 && b - a < 1e-6)) }' \
  || problem "the died-out share is $share in the CSV and $stored in the history"
percent=$(sed -n 's/.*note: \([0-9.]*\) % of the final.*/\1/p' "$work/ref.err")
awk -v a="$share" -v p="$percent" 'BEGIN { d = 100 * a - p; exit !(d < 1e-3 && d > -1e-3) }' \
  || problem "the note's share ($percent %) is not the CSV's ($share)"
# The share counts the final sample's replicates at the extinct distance.
counted=$(query "$work/ref.db" "SELECT avg(distance = 0.03936000000000001) FROM distance WHERE iteration = (SELECT max(iteration) FROM distance)")
awk -v a="$share" -v b="$counted" 'BEGIN { d = a - b; exit !(d < 1e-6 && d > -1e-6) }' \
  || problem "the died-out share $share is not the share of extinct distances $counted"
# A types scale that puts the extinct distance above the target: no note.
"$program" "${small[@]}" --types-scale 1000 > "$discard" 2> "$work/far.err" || problem "far run exited $?"
grep -q "note:" "$work/far.err" && problem "a note though the extinct distance lies above the target"

# --sweeps: three sweeps simulate three times as much per iteration, the
# setting is recorded and checked on resume, and the per-particle layout
# prints the same digits on one thread and four.
sweeps=(--streams per-particle --particles 60 --population-limit 1500 --quiet --sweeps 3
        --early-decision off)
"$program" "${sweeps[@]}" --threads 1 --output "$work/s1.csv" --db "$work/sweeps.db" \
  > "$work/s1.out" 2> "$discard" || problem "--sweeps 3 exited $?"
"$program" "${sweeps[@]}" --threads 4 > "$work/s4.out" 2> "$discard" || problem "--sweeps 3 on 4 threads exited $?"
cmp -s <(body "$work/s1.out") <(body "$work/s4.out") || problem "--sweeps 3 prints other digits on 4 threads"
"$program" "${sweeps[@]}" --sweeps 1 --threads 1 > "$work/once.out" 2> "$discard"
cmp -s <(body "$work/s1.out") <(body "$work/once.out") && problem "--sweeps 3 printed what one sweep prints"
grep -qx '# sweeps = 3' "$work/s1.csv" || problem "the CSV does not record --sweeps"
[ "$(query "$work/sweeps.db" "SELECT simulations FROM iteration WHERE iteration = 1")" = $((60 * 2 + 3 * 3 * 60 * 2)) ] \
  || problem "one iteration of three sweeps did not simulate 3 x 3 x particles x replicates"
"$program" --resume "$work/sweeps.db" --sweeps 2 > "$work/x.out" 2> "$work/x.err"
[ $? -eq 2 ] && grep -q -- "--sweeps: '2' contradicts" "$work/x.err" || problem "another --sweeps on resume is not refused"

[ "$fail" -eq 0 ] && echo "sampler tests: all checks passed"
exit "$fail"
