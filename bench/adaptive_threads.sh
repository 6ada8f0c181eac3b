#!/usr/bin/env bash
# Speed-up of the adaptive sampler (per-particle streams) with its threads,
# on the default data and on the crossing data of the efficiency table
# (setting B), where simulations are short and the importance stage runs
# hundreds of batches.
#   bench/adaptive_threads.sh [build-dir] [runs] [particles]
# Runs 1, 2, 4, 8 and every core's threads, interleaved `runs` times (0:
# only the second table below), and
# keeps the median wall time of each; prints the speed-up over one thread,
# the parallel efficiency (speed-up / threads) and the load average before
# and after, since efficiency needs the cores to be free.
#
# Where perf is installed (Debian's linux-perf), a second table follows
# that the load moves much less: one more run of each, its threads told to
# sleep when they wait (OMP_WAIT_POLICY=passive), its scheduler events
# recorded. Each thread's wall time is its time running, its time ready
# to run with no core free (the other work on the machine), and its time
# asleep (waiting for work: a barrier, the next batch). It gives the busy
# share (running over threads x wall), the share spent waiting for a core,
# the processor time against one thread's, and the efficiency on free
# cores this estimates: one thread's processor time over threads x (wall
# less the threads' mean wait for a core).
set -euo pipefail
build=${1:-build}
runs=${2:-5}
particles=${3:-4000}
program=$build/driver/abc_smc
[ -x "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
cores=$(nproc)
counts=(1 2 4 8 "$cores")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A data=(
  [default]=""
  [B]="--types 10 --diversity 0.8 --population-limit 500 --types-scale 30 --target-tolerance 0.3"
)
now() { date +%s.%N; }
run() {  # run DATA THREADS: one quiet run
  # shellcheck disable=SC2086
  "$program" --method adaptive --streams per-particle --particles "$particles" --seed 1 \
    --threads "$2" --quiet ${data[$1]} > "$work/discard" 2>&1
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < runs; r++)); do
  for name in default B; do
    for t in "${counts[@]}"; do
      a=$(now)
      run "$name" "$t"
      b=$(now)
      awk -v a="$a" -v b="$b" 'BEGIN { print b - a }' >> "$work/$name.$t"
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if [ "$runs" -gt 0 ]; then
  printf '| data | particles | threads | seconds (median of %d) | speed-up | efficiency |\n' "$runs"
  printf '|---|---|---|---|---|---|\n'
  for name in default B; do
    one=$(median "$work/$name.1")
    for t in "${counts[@]}"; do
      s=$(median "$work/$name.$t")
      awk -v d="$name" -v p="$particles" -v t="$t" -v s="$s" -v one="$one" \
        'BEGIN { printf "| %s | %d | %d | %.3f | %.2fx | %.0f %% |\n", d, p, t, s, one / s, 100 * one / s / t }'
    done
  done
fi

command -v perf > /dev/null || { echo "(perf is not installed: no scheduler figures)"; exit 0; }
# sched_run DATA THREADS: the run's wall seconds (its first event to its
# last), and its threads' running, waiting-for-a-core and asleep
# milliseconds summed, from the scheduler's events of its own process (the
# machine's other processes left out): a thread's time off the core counts
# as waiting for one after it was preempted, and after a wake-up until it
# ran; else as asleep.
sched_run() {
  export OMP_WAIT_POLICY=passive
  # shellcheck disable=SC2016
  perf sched record -q -o "$work/sched.data" -- sh -c 'echo $$ > "$0"; exec "$@"' \
    "$work/pid" "$program" --method adaptive --streams per-particle --particles "$particles" \
    --seed 1 --threads "$2" --quiet ${data[$1]} > "$work/discard" 2>&1
  unset OMP_WAIT_POLICY
  perf sched timehist --state -i "$work/sched.data" 2> /dev/null \
    | awk -v pid="$(cat "$work/pid")" '
      {
        # time, cpu, task name [tid] or [tid/pid], wait time, sch delay,
        # run time, the state it left the core in (R: preempted, ready)
        if (match($3, /\[[0-9]+(\/[0-9]+)?\]$/) == 0) next
        id = substr($3, RSTART + 1, RLENGTH - 2)
        n = split(id, part, "/")
        tid = part[1]
        if ((n == 2 ? part[2] : part[1]) != pid) next
        if (last[tid] == "R") delay += $4; else sleep += $4
        delay += $5; running += $6
        last[tid] = $7
        t = $1 * 1000
        if (!seen || t - $6 - $5 < start) start = t - $6 - $5
        if (!seen || t > end) end = t
        seen = 1
      }
      END { printf "%.6f %.3f %.3f %.3f\n", (end - start) / 1000, running, delay, sleep }'
}
printf '\n| data | particles | threads | seconds | busy | waiting for a core | processor time / one thread'"'"'s | efficiency on free cores (estimate) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for name in default B; do
  for t in "${counts[@]}"; do
    read -r wall running delay sleep < <(sched_run "$name" "$t")
    [ "$t" = 1 ] && one=$running
    awk -v d="$name" -v p="$particles" -v t="$t" -v w="$wall" -v r="$running" -v q="$delay" \
        -v one="$one" 'BEGIN {
      ms = 1000 * w
      free = ms - q / t
      printf "| %s | %d | %d | %.3f | %.0f %% | %.0f %% | %.2f | %.0f %% |\n", d, p, t, w,
             100 * r / (t * ms), 100 * q / (t * ms), r / one, 100 * one / (t * free) }'
  done
done
