#!/usr/bin/env bash
# Runs the built program and checks what it prints: every line but the
# seconds against the stored fixture (a guard against any unintended change
# of a printed number), two runs alike, and an unwritable standard output
# reported as a failure.
set -u
program=$1
expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

for run in 1 2; do
  if ! "$program" > "$work/out$run" 2> "$work/err$run"; then
    echo "run $run exited with status $?"; cat "$work/err$run"; fail=1
  fi
done

# The last line is the elapsed seconds: a number, and the one line allowed to differ.
for run in 1 2; do
  tail -n 1 "$work/out$run" | grep -Eq '^[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?$' \
    || { echo "run $run: last line is not the seconds"; fail=1; }
  head -n -1 "$work/out$run" > "$work/body$run"
done
if ! diff -u "$expected" "$work/body1"; then
  echo "printed numbers differ from the fixture"; fail=1
fi
if ! cmp -s "$work/body1" "$work/body2"; then
  echo "two runs printed different numbers"; fail=1
fi

if [ -w /dev/full ]; then
  "$program" > /dev/full 2> "$work/err_full"
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "writing to a full device exited 0"; fail=1
  fi
  grep -q "cannot write" "$work/err_full" || { echo "no message on standard error"; fail=1; }
fi

[ "$fail" -eq 0 ] && echo "program output: all checks passed"
exit "$fail"
