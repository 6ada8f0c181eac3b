#!/usr/bin/env bash
# The per-particle layout prints the same digits for any number of threads:
# 1, 2, 3, 7 and every core, with the default settings and with 1000
# particles. Another seed prints others, and the single stream refuses more
# than one thread.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
cores=$(nproc)

for particles in 100 1000; do
  for threads in 1 2 3 7 "$cores"; do
    "$program" --streams per-particle --particles "$particles" --threads "$threads" \
      > "$work/out" || problem "$particles particles, $threads threads: exit status $?"
    head -n -1 "$work/out" > "$work/p${particles}_t$threads"
    cmp -s "$work/p${particles}_t1" "$work/p${particles}_t$threads" \
      || problem "$particles particles: $threads threads print other numbers than 1"
  done
done
"$program" --streams per-particle --threads 2 > "$work/default_threads"
cmp -s <(head -n -1 "$work/default_threads") "$work/p100_t1" \
  || problem "the default thread count prints other numbers"

"$program" --streams per-particle --seed 7 | head -n -1 > "$work/seed7"
cmp -s "$work/seed7" "$work/p100_t1" && problem "another seed printed the same numbers"

"$program" --threads 2 > "$work/single.out" 2> "$work/single.err"
status=$?
[ "$status" -eq 2 ] || problem "the single stream with 2 threads: exit status $status, expected 2"
[ -s "$work/single.out" ] && problem "the single stream with 2 threads wrote to standard output"
grep -q -- "--threads" "$work/single.err" || problem "the single stream with 2 threads: no message"

[ "$fail" -eq 0 ] && echo "thread tests: all checks passed"
exit "$fail"
