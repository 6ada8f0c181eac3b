#!/usr/bin/env bash
# The program run with options: other settings are deterministic; a types
# file and the two numbers it stands for give the same run; an iteration
# limit ends the loop; bad input and failed or killed runs leave no output
# file; the CSV sample agrees with the printed one. (Runs compared with the
# stored reference output are in program_test.sh.)
program=$1
. "$(dirname "$0")/program_test_lib.sh"

# Another setting: the same twice, other digits with another seed, and the
# CSV sample rounds to the printed particles.
small=(--particles 24 --population-limit 1500 --replicates 3)
"$program" "${small[@]}" --seed 5 --output "$work/a.csv" > "$work/a.out" || problem "small run exited $?"
"$program" "${small[@]}" --seed 5 --output "$work/b.csv" > "$work/b.out" || problem "small run exited $?"
"$program" "${small[@]}" --seed 6 > "$work/c.out" || problem "small run exited $?"
cmp -s <(body "$work/a.out") <(body "$work/b.out") || problem "the same settings printed different numbers"
cmp -s "$work/a.csv" "$work/b.csv" || problem "the same settings wrote different samples"
cmp -s <(body "$work/a.out") <(body "$work/c.out") && problem "another seed printed the same numbers"
[ "$(grep -c '^[^#]' "$work/a.csv")" -eq 25 ] || problem "the sample has not 24 rows and a header"
grep -qx 'birth,mutation,death' "$work/a.csv" || problem "no CSV header"
grep -qx '# particles = 24' "$work/a.csv" || problem "the CSV does not record the particles"
grep -qx '# quantile = 0.95 (default)' "$work/a.csv" || problem "the CSV does not mark a default"
grep -qx '# seed = 5' "$work/a.csv" || problem "the CSV does not record the seed"
printed=$(body "$work/a.out" | awk 'seen == 1 && $0 == " " { exit } seen == 1 { print $1, $2, $3 } $0 == " " { seen = 1 }')
rounded=$(grep -v '^#' "$work/a.csv" | tail -n +2 | awk -F, '{ printf "%.6g %.6g %.6g\n", $1, $2, $3 }')
[ "$printed" = "$rounded" ] || problem "the CSV sample does not round to the printed particles"

# The seed 0, whose stream starts near 0 for its first million draws, ends
# like any other.
timeout 60 "$program" "${small[@]}" --seed 0 > "$work/zero.out" || problem "--seed 0 exited $?"

# A types file and the two numbers it stands for: the same run.
printf '# a sample of 9 types\n12 3 1\n1 1 # singletons\n5\n2 2\t7\n' > "$work/types.txt"
"$program" "${small[@]}" --types-file "$work/types.txt" --target-tolerance 0.3 \
  --output "$work/file.csv" > "$work/file.out" || problem "types file run exited $?"
types=$(sed -n 's/^# types = \([0-9]*\).*/\1/p' "$work/file.csv")
diversity=$(sed -n 's/^# diversity = \([^ ]*\).*/\1/p' "$work/file.csv")
[ "$types" = 9 ] || problem "the types file gave $types types, not 9"
"$program" "${small[@]}" --types "$types" --diversity "$diversity" --target-tolerance 0.3 \
  --output "$work/numbers.csv" > "$work/numbers.out" || problem "numbers run exited $?"
cmp -s <(body "$work/file.out") <(body "$work/numbers.out") \
  || problem "the types file and its numbers printed different runs"
cmp -s <(grep -v '^#' "$work/file.csv") <(grep -v '^#' "$work/numbers.csv") \
  || problem "the types file and its numbers wrote different samples"

# A sample larger than any simulated population (34 individuals, limit 30)
# cannot be a sample of them: refused, naming both numbers.
"$program" --types-file "$work/types.txt" --population-limit 30 --particles 4 --max-iterations 0 \
  --quiet > "$discard" 2> "$work/big.err"
[ $? -eq 2 ] || problem "a sample above the limit was not refused with status 2"
grep -q "holds a sample of 34 individuals, more than a simulated population of at most 30 holds" \
  "$work/big.err" || problem "a sample above the limit: $(cat "$work/big.err")"

# An iteration limit ends the loop above the target: two progress lines, a
# note on standard error, the tolerance in the CSV.
"$program" --max-iterations 2 --output "$work/capped.csv" > "$work/capped.out" 2> "$work/capped.err" \
  || problem "a capped run exited $?"
[ "$(sed -n 3p "$work/capped.out")" = " " ] || problem "a capped run printed more than 2 progress lines"
grep -q "stopped by --max-iterations after 2 iterations" "$work/capped.err" || problem "a capped run says nothing"
grep -Eq "^# final tolerance = 0\.[0-9]+ \(above the target" "$work/capped.csv" \
  || problem "the CSV of a capped run does not say where it stopped"

# The status line: on a terminal's standard error (a pseudo-terminal made
# by script), cleared at the end, before the closing summary; never when
# standard error is not a terminal, nor with --quiet, which drops the
# summary too. When standard output is the same terminal, the status is
# cleared before every line written there, so that what the terminal
# finally shows is exactly what the run prints elsewhere, then the
# summary; and it never grows wider than the terminal (60 columns here).
# (A types scale under which no note about populations that die out is due,
# and the reference data spelled out: a run that sets the model and leaves
# the data out is told which data it analyses.)
tty_small=("${small[@]}" --types 328 --diversity 0.99344 --types-scale 1000)
summary_head='abc_smc: the final sample of 24 particles'
"$program" "${tty_small[@]}" > "$work/plain.out" 2> "$work/plain.err"
grep -q $'[\r\e]' "$work/plain.err" && problem "a status line though standard error is not a terminal"
# (Besides the closing count of simulations.)
grep -v '^abc_smc: simulations: ' "$work/plain.err" > "$work/plain.rest"
[ "$(head -c ${#summary_head} "$work/plain.rest")" = "$summary_head" ] \
  || problem "standard error holds more than the closing summary: $(head -n 1 "$work/plain.rest")"
[ "$(wc -l < "$work/plain.rest")" -eq 8 ] || problem "the closing summary is not 8 lines"
if command -v script > "$discard"; then
  script -qfec "$program ${tty_small[*]} > $work/tty.out" "$work/typescript" > "$work/tty" 2>&1
  grep -q "abc_smc: iteration 1, tolerance" "$work/tty" || problem "no status line on a terminal"
  grep -q "abc_smc: prior draw, particle 1 of 24" "$work/tty" || problem "no status during the prior draw"
  # Cleared once more, right before the count of simulations and the
  # summary, and never drawn after them.
  drawn=$(cat "$work/tty")
  after=${drawn#*$'\r\e[K'abc_smc: simulations: }
  [ "$after" != "$drawn" ] && [ "${after//$'\e'/}" = "$after" ] \
    || problem "the status line is not cleared at the end"
  script -qfec "$program ${tty_small[*]} --quiet > $work/tty.out" "$work/typescript" > "$work/tty_quiet" 2>&1
  grep -av 'abc_smc: simulations: ' "$work/tty_quiet" | grep -q . \
    && problem "--quiet still shows a status line"
  script -qfec "stty cols 60; $program ${tty_small[*]}" "$work/typescript" > "$work/shared" 2>&1
  # What remains of each line on the terminal: the text after its last
  # return to the line's start.
  # (The terminal ends every line with a return of its own.)
  visible=$(tr -d '\033' < "$work/shared" | sed -e 's/\r$//' -e 's/\[K//g' -e 's/.*\r//' | grep -v '^$' | grep -v '^abc_smc: simulations: ')
  expected=$(body "$work/plain.out" | grep -v '^ $')
  printed=$(printf '%s\n' "$visible" | sed "/^$summary_head/,\$d" | head -n -1 | grep -v '^ $')
  [ "$printed" = "$expected" ] \
    || problem "with standard output on the same terminal, the status line spoils what is printed"
  [ "$(printf '%s\n' "$visible" | sed -n "/^$summary_head/,\$p")" = "$(cat "$work/plain.rest")" ] \
    || problem "the closing summary on the terminal is not the one written elsewhere"
  widest=$(tr '\r' '\n' < "$work/shared" | sed 's/\x1b\[K//g' | grep '^abc_smc:' | grep -v "^$summary_head" | grep -v '^abc_smc: simulations: ' | awk '{ print length }' | sort -n | tail -n 1)
  [ "${widest:-0}" -le 59 ] || problem "the status line is $widest columns wide on a 60-column terminal"

  # A narrow terminal (36 columns) and a run of some twenty iterations: every
  # status line fits, and each iteration's keeps its number, its tolerance
  # and, once the fall is steady, the estimate of the iterations left.
  steady=(--particles 60 --population-limit 1500 --types 20 --diversity 0.9 --target-tolerance 0.05)
  script -qfec "stty cols 36; $program ${steady[*]} > $work/narrow.out" "$work/typescript" > "$work/narrow" 2>&1
  statuses=$(tr '\r' '\n' < "$work/narrow" | sed 's/\x1b\[K//g' | grep -E '^(abc_smc: )?(iter|prior|closing)')
  widest=$(printf '%s\n' "$statuses" | awk '{ print length }' | sort -n | tail -n 1)
  [ "${widest:-0}" -le 35 ] || problem "the status line is $widest columns wide on a 36-column terminal"
  iterations=$(printf '%s\n' "$statuses" | grep -cE '^(iter|iteration) [0-9]+, (tol|tolerance) [0-9.e-]+')
  [ "$iterations" -ge 10 ] || problem "a narrow status line drops the iteration or its tolerance: $(printf '%s\n' "$statuses" | tail -n 3)"
  printf '%s\n' "$statuses" | grep -qE '^iter [0-9]+, tol [0-9.e-]+, ~[0-9]+ left' \
    || problem "no estimate of the iterations left on a narrow terminal: $(printf '%s\n' "$statuses" | tail -n 3)"

  # A signal that ends the run clears the status line before its message:
  # sent once an iteration's status is on the terminal (a run to a target
  # this low takes minutes).
  long=(--particles 200 --population-limit 3000 --types 20 --diversity 0.9 --target-tolerance 0.001)
  wait_drawn="for i in \$(seq 600); do grep -q 'abc_smc: iteration' $work/signal && break; sleep 0.05; done"
  script -qfec "$program ${long[*]} > $work/signal.out & $wait_drawn; kill -INT \$!; wait" \
    "$work/typescript" > "$work/signal" 2>&1
  drawn=$(cat "$work/signal")
  after=${drawn##*$'\r\e[K'}
  grep -q "abc_smc: iteration" "$work/signal" || problem "no status line before the signal"
  [ "${after%%$'\r'*}" = "abc_smc: interrupted by signal 2" ] \
    || problem "the status line is not cleared when a signal ends the run: $(printf '%s' "$after" | od -c | head -n 3)"
fi

# The observed sample from standard input: the same run as from the file.
"$program" "${small[@]}" --target-tolerance 0.3 --types-file - --output "$work/stdin.csv" \
  < "$work/types.txt" > "$work/stdin.out" || problem "--types-file - exited $?"
cmp -s <(body "$work/stdin.out") <(body "$work/file.out") \
  || problem "the sample from standard input and from its file printed different runs"
grep -qx '# types-file = -' "$work/stdin.csv" || problem "the CSV does not record standard input"

# Bad input: status 2, one line on standard error, nothing on standard
# output, no output file.
for args in "--particles 1" "--diversity 0.5" "--types-file $work/missing" "--quantile=nan"; do
  # shellcheck disable=SC2086
  "$program" $args --output "$work/bad.csv" > "$work/bad.out" 2> "$work/bad.err"
  status=$?
  [ "$status" -eq 2 ] || problem "$args: exit status $status, expected 2"
  [ -s "$work/bad.out" ] && problem "$args: wrote to standard output"
  [ "$(wc -l < "$work/bad.err")" -eq 1 ] || problem "$args: not one line on standard error"
  [ -e "$work/bad.csv" ] && problem "$args: left an output file"
done
"$program" --output "$work/no/such/dir/x.csv" > "$work/bad.out" 2> "$work/bad.err"
[ $? -eq 2 ] && [ ! -s "$work/bad.out" ] || problem "an output path that cannot be written is not a usage error"

# A run whose standard output fails (a full device of the test's own, as
# root), and a killed run, leave no output file (and no file beside it).
if [ "$(id -u)" -eq 0 ]; then
  mknod "$work/full" c 1 7
  "$program" "${small[@]}" --output "$work/full.csv" > "$work/full" 2> "$discard"
  [ $? -eq 1 ] || problem "a failed standard output did not exit 1"
  [ -e "$work/full.csv" ] && problem "a failed run left an output file"
  # With a history, the message says how to go on, and going on finishes.
  "$program" "${small[@]}" --db "$work/full.db" > "$work/full" 2> "$work/full.err"
  [ $? -eq 1 ] || problem "a failed standard output with a history did not exit 1"
  grep -qF -- "--resume '$work/full.db' goes on from them" "$work/full.err" \
    || problem "a failed standard output does not say that --resume goes on: $(tail -n 1 "$work/full.err")"
  "$program" --resume "$work/full.db" > "$work/full.out" 2> "$discard" \
    || problem "the resume after a failed standard output exited $?"
  rows=$(awk 'seen == 1 && $0 == " " { exit } seen == 1 { n++ } $0 == " " { seen = 1 } END { print n + 0 }' "$work/full.out")
  [ "$rows" -eq 24 ] || problem "the resume after a failed standard output printed $rows particles, not 24"
fi
mkdir "$work/killed"
"$program" --particles 400 --output "$work/killed/x.csv" > "$discard" &
pid=$!
sleep 0.5
kill -KILL "$pid"
wait "$pid" 2> "$discard"
[ -z "$(ls -A "$work/killed")" ] || problem "a killed run left $(ls -A "$work/killed")"

[ "$fail" -eq 0 ] && echo "settings program tests: all checks passed"
exit "$fail"
