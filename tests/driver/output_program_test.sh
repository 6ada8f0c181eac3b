#!/usr/bin/env bash
# Runs the built program and checks what it prints: every line but the
# seconds against the stored fixture (a guard against any unintended change
# of a printed number), with no options, with the defaults spelled out and
# with an iteration limit, and the per-particle layout against its own; two
# runs alike; and an unwritable standard output reported as a failure.
program=$1
expected=$2
expected_per_particle=$3
. "$(dirname "$0")/program_test_lib.sh"

for run in 1 2; do
  if ! "$program" > "$work/out$run" 2> "$work/err$run"; then
    echo "run $run exited with status $?"; cat "$work/err$run"; fail=1
  fi
done

# The last line is the processor seconds: a positive number (the run takes
# hundreds of milliseconds), and the one line allowed to differ.
for run in 1 2; do
  tail -n 1 "$work/out$run" | grep -Eq '^[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?$' \
    || { echo "run $run: last line is not the seconds"; fail=1; }
  awk '{ exit !($1 > 0) }' <(tail -n 1 "$work/out$run") \
    || { echo "run $run: the seconds are not positive"; fail=1; }
  head -n -1 "$work/out$run" > "$work/body$run"
done
if ! diff -u "$expected" "$work/body1"; then
  echo "printed numbers differ from the fixture"; fail=1
fi
if ! cmp -s "$work/body1" "$work/body2"; then
  echo "two runs printed different numbers"; fail=1
fi

# The defaults spelled out, in both GNU forms, print the reference numbers;
# an iteration limit prints the reference's first progress lines.
"$program" --seed 26234 | head -n -1 | cmp -s - "$expected" \
  || { echo "--seed 26234 differs from the fixture"; fail=1; }
"$program" --types 328 --diversity=0.99344 --particles 100 --replicates=2 --seed 26234 \
  --start-tolerance 10 --target-tolerance 0.04 --quantile 0.95 --resample-below 0.5 \
  --max-iterations 0 --population-limit 10000 --max-events 20001 --types-scale 10000 \
  --birth-prior 1,1 --mutation-prior=1,1 --death-prior 8.641531193626376,43.644096937506944 \
  --mutation-correction reference --quiet | head -n -1 | cmp -s - "$expected" \
  || { echo "the defaults spelled out differ from the fixture"; fail=1; }
"$program" --max-iterations 2 2> "$discard" | head -n 2 | cmp -s - <(head -n 2 "$expected") \
  || { echo "an iteration limit changed the first progress lines"; fail=1; }

# The per-particle layout's output without early decisions, on two
# threads, against its fixture; with them (its default) the same chain from
# other draws.
"$program" --streams per-particle --threads 2 --early-decision off 2> "$discard" | head -n -1 \
  | cmp -s - "$expected_per_particle" \
  || { echo "the per-particle layout differs from its fixture"; fail=1; }
"$program" --streams per-particle --threads 2 2> "$discard" | head -n -1 > "$work/early"
"$program" --streams per-particle --threads 3 --early-decision on 2> "$discard" | head -n -1 \
  | cmp -s - "$work/early" || { echo "early decisions are not the per-particle default"; fail=1; }

# Output that fails at the first line (a full device of the test's own, as
# root), halfway through the
# report (a file size limit) or after the first line (a reader that stops):
# each time a message on standard error and status 1.
expect_write_failure() {
  local what=$1 status=$2 err=$3
  if [ "$status" -ne 1 ]; then
    echo "$what: exit status $status, expected 1"; fail=1
  fi
  grep -q "cannot write" "$err" || { echo "$what: no message on standard error"; fail=1; }
}
if [ "$(id -u)" -eq 0 ]; then
  mknod "$work/full" c 1 7
  "$program" > "$work/full" 2> "$work/err_full"
  expect_write_failure "full device" $? "$work/err_full"
fi
( ulimit -f 2; exec "$program" > "$work/limited" 2> "$work/err_limit" )
expect_write_failure "file size limit" $? "$work/err_limit"
cmp -s "$work/limited" <(head -c "$(stat -c %s "$work/limited")" "$work/out1") \
  || { echo "file size limit: what was written differs from a full run"; fail=1; }
"$program" 2> "$work/err_pipe" | head -n 1 > "$discard"
expect_write_failure "closed pipe" "${PIPESTATUS[0]}" "$work/err_pipe"

[ "$fail" -eq 0 ] && echo "program output: all checks passed"
exit "$fail"
