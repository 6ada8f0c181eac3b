#!/usr/bin/env bash
# SIGINT and SIGTERM end a run in every phase within a second, with status
# 128 + N, the history marked interrupted and resumable, and no sample
# file. The settings make one particle's work last minutes (a thousand
# replicates of simulations up to a million events), so a run that waited
# for the particle in progress would not end in time.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
long=(--particles 4 --replicates 1000 --max-events 1000000 --population-limit 32767 --quiet)
threaded=(--streams per-particle --threads 4 --particles 8 --replicates 300 --max-events 1000000
          --population-limit 32767 --quiet)
status_of() {
  "$python" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT status FROM run").fetchone()[0])' "$1"
}

# stop NAME SIGNAL TABLE ROWS -- OPTIONS: starts a run with a history, waits
# until TABLE holds ROWS rows (the phase to interrupt has begun), sends the
# signal and checks how the run ends.
stop() {
  local name=$1 signal=$2 table=$3 wanted=$4
  shift 5
  local db=$work/$name.db
  "$program" "$@" --db "$db" --output "$work/$name.csv" > "$discard" 2> "$work/$name.err" &
  local pid=$!
  local waited=0
  while [ "$(rows_of "$db" "$table")" -lt "$wanted" ] && [ "$waited" -lt 2400 ]; do
    sleep 0.05
    waited=$((waited + 1))
  done
  sleep 0.2
  local start
  start=$(date +%s%N)
  kill "-$signal" "$pid"
  wait "$pid"
  local status=$?
  local took=$(( ($(date +%s%N) - start) / 1000000 ))
  local expected=$((128 + $(kill -l "$signal")))
  [ "$status" -eq "$expected" ] || problem "$name: exit status $status, expected $expected"
  # The run ends within a second; the margin is for a loaded machine.
  [ "$took" -le 2000 ] || problem "$name: ended $took ms after SIG$signal"
  grep -q "interrupted by signal" "$work/$name.err" || problem "$name: no message"
  [ "$(status_of "$db")" = interrupted ] || problem "$name: the history is not marked interrupted"
  [ -e "$work/$name.csv" ] && problem "$name: a sample was written"
}

stop prior_draw INT run 1 -- "${long[@]}"
stop prior_draw_threads TERM run 1 -- "${threaded[@]}"
stop first_sweep TERM checkpoint 1 -- "${threaded[@]}"
stop closing_sweep INT iteration 1 -- "${threaded[@]}" --max-iterations 1

# What was stored before the signal resumes; here the first sweep's run,
# stopped after its prior draw, goes on from that draw.
"$program" --resume "$work/first_sweep.db" > "$discard" 2> "$work/err" &
pid=$!
sleep 0.5
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" -eq 130 ] || problem "a resumed run stopped by SIGINT: exit status $status: $(cat "$work/err")"

# Without a history: the same status, and no sample.
"$program" "${long[@]}" --output "$work/plain.csv" > "$discard" 2> "$work/plain.err" &
pid=$!
sleep 1
kill -INT "$pid"
wait "$pid"
status=$?
[ "$status" -eq 130 ] || problem "a run without a history: exit status $status"
[ -e "$work/plain.csv" ] && problem "a run without a history left a sample"

[ "$fail" -eq 0 ] && echo "signal tests: all checks passed"
exit "$fail"
