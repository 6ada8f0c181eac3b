#!/usr/bin/env bash
# The model options and the simulate command from the command line: runs
# with --sample-size and --on-extinction record them, give the same digits
# on any thread count and refuse another value on resume; a types file's
# sample size is checked and suggested; abc_smc simulate writes one row per
# simulation, alike on any thread count and to a file, with its # lines
# escaped as the sample's are, simulates every particle of a final sample
# (from its CSV or its history alike) with the run's own model, refuses
# what cannot serve, and writes each row's spectrum with --counts.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
rows() { grep -v '^#' "$1" | tail -n +2; }

# A run scored on samples, conditioned on survival.
model=(--streams per-particle --particles 40 --population-limit 1500 --types 20 --diversity 0.9
       --target-tolerance 0.1 --sample-size 100 --on-extinction resimulate --quiet)
"$program" "${model[@]}" --threads 1 --output "$work/m1.csv" --db "$work/m.db" > "$work/m1.out" \
  2> "$discard" || problem "a run with --sample-size and --on-extinction exited $?"
"$program" "${model[@]}" --threads 4 > "$work/m4.out" 2> "$discard" || problem "on 4 threads exited $?"
cmp -s <(body "$work/m1.out") <(body "$work/m4.out") || problem "the model options print other digits on 4 threads"
grep -qx '# sample-size = 100' "$work/m1.csv" || problem "the CSV does not record --sample-size"
grep -qx '# on-extinction = resimulate' "$work/m1.csv" || problem "the CSV does not record --on-extinction"
"$program" --resume "$work/m.db" --sample-size 50 > "$discard" 2> "$work/err"
[ $? -eq 2 ] && grep -q "contradicts" "$work/err" || problem "another --sample-size on resume is not refused"
# Conditioned on survival, no final replicate died out (each can survive).
grep -q '^# died-out share = 0 ' "$work/m1.csv" || problem "resimulated replicates died out: $(grep died-out "$work/m1.csv")"

# A types file is a sample: a --sample-size that is not its size is
# refused; without one, a note suggests it.
printf '5 3 2 1 1\n' > "$work/types.txt"
"$program" --types-file "$work/types.txt" --sample-size 20 --particles 10 > "$discard" 2> "$work/err"
[ $? -eq 2 ] && grep -q "is not the 12 individuals" "$work/err" || problem "a sample size that is not the file's is not refused"
"$program" --types-file "$work/types.txt" --particles 10 --max-iterations 1 --quiet > "$discard" 2> "$work/err"
grep -q -- "--sample-size 12" "$work/err" || problem "no note suggests --sample-size"

# Rates given: one row per replicate, no distance without data; the same
# rows on 1 and 4 threads, and in the file.
rates=(--birth 1.5 --mutation 0.5 --death 0.2 --replicates 300 --population-limit 200)
"$program" simulate "${rates[@]}" --threads 1 > "$work/r1.csv" || problem "simulate exited $?"
"$program" simulate "${rates[@]}" --threads 4 --output "$work/r4.csv" > "$discard" || problem "simulate to a file exited $?"
cmp -s "$work/r1.csv" "$work/r4.csv" || problem "simulate wrote other rows on 4 threads or to a file"
[ "$(rows "$work/r1.csv" | wc -l)" -eq 300 ] || problem "simulate did not write 300 rows"
grep -qx 'simulation,birth,mutation,death,types,diversity,individuals,events,died_out' "$work/r1.csv" \
  || problem "simulate without data: not the header without distance"
rows "$work/r1.csv" | awk -F, '$9 == 1 && !($5 == 0 && $7 == 0) { exit 1 } $9 == 0 && $7 != 200 { exit 1 }' \
  || problem "a row that died out shows types or individuals, or a survivor did not reach 200"
# Under the default cap of 20001 events, populations bound for 10000 stop
# short of it, and a note says how many.
"$program" simulate --birth 1 --mutation 0.9 --death 0.8 --replicates 20 --threads 1 \
  > "$work/capped.csv" 2> "$work/capped.err" || problem "simulate under the default cap exited $?"
stopped=$(rows "$work/capped.csv" | awk -F, '$9 == 0 && $7 < 10000 && $8 == 20001' | wc -l)
[ "$stopped" -gt 0 ] && grep -q "note: $stopped of 20 simulations stopped at the events cap, --max-events 20001" "$work/capped.err" \
  || problem "no note of the $stopped simulations stopped at the events cap: $(cat "$work/capped.err")"
# With data and a sample size: the distance, and samples of 50.
"$program" simulate "${rates[@]}" --types 30 --diversity 0.9 --sample-size 50 > "$work/s.csv" \
  || problem "simulate with data exited $?"
rows "$work/s.csv" | awk -F, '$9 == 0 && $7 != 50 { exit 1 } NF != 10 { exit 1 }' \
  || problem "simulate with a sample size: not samples of 50 with a distance"
# A file name with a line break stays on its # line, escaped as in the
# sample's, so the rows start at the header.
typed="$work/line
break.txt"
printf '5 3 2 1 1\n' > "$typed"
"$program" simulate --birth 1.5 --mutation 0.5 --death 0.2 --types-file "$typed" > "$work/t.csv" \
  || problem "simulate with a types file exited $?"
[ "$(grep -v '^#' "$work/t.csv" | head -n 1 | cut -d, -f1)" = simulation ] \
  || problem "a types file's name with a line break breaks the # lines"

# The posterior predictive: every particle of a final sample, --replicates
# times, with the run's model and data, from its CSV and its history alike.
"$program" --particles 25 --population-limit 500 --quiet --output "$work/post.csv" \
  --db "$work/post.db" > "$discard" 2>&1 || problem "the run to predict from exited $?"
"$program" simulate --from "$work/post.csv" --replicates 3 > "$work/pred.csv" || problem "--from a CSV exited $?"
"$program" simulate --from "$work/post.db" --replicates 3 > "$work/pred_db.csv" || problem "--from a history exited $?"
cmp -s <(rows "$work/pred.csv") <(rows "$work/pred_db.csv") || problem "--from a CSV and its history simulate differently"
# A sample of copies of one particle: the check rests on it, and is told so.
{ grep '^#' "$work/post.csv" | grep -v '^# rows = '; echo birth,mutation,death
  grep -v '^#' "$work/post.csv" | sed -n 2p | sed 'p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p;p'
  echo '# rows = 25'; } > "$work/copies.csv"
"$program" simulate --from "$work/copies.csv" --replicates 1 > "$discard" 2> "$work/copies.err" \
  || problem "--from copies of one particle exited $?"
grep -q "holds 1 distinct particles of 25, fewer than a tenth" "$work/copies.err" \
  || problem "--from copies of one particle: no note: $(cat "$work/copies.err")"
[ "$(rows "$work/pred.csv" | cut -d, -f2 | sort -n | uniq -c | awk '$1 == 3' | wc -l)" -eq 25 ] \
  || problem "--from did not simulate each of the 25 particles 3 times"
paste -d, <(rows "$work/post.csv" | awk '{ print; print; print }') \
          <(rows "$work/pred.csv" | cut -d, -f3-5) | awk -F, '$1 != $4 || $2 != $5 || $3 != $6 { exit 1 }' \
  || problem "--from did not take each particle's rates exactly"
grep -qx '# population-limit = 500' "$work/pred.csv" || problem "--from did not take the run's model"

# Refused, with status 2 and one line: no rates, two sources, part of a
# triple, a model option with --from, an output over the sample.
refused() {
  local what=$1
  shift
  "$program" simulate "$@" > "$work/out" 2> "$work/err"
  local status=$?
  [ "$status" -eq 2 ] || problem "$what: exit status $status, expected 2"
  [ "$(wc -l < "$work/err")" -eq 1 ] || problem "$what: not one line on standard error"
  [ -s "$work/out" ] && problem "$what: wrote to standard output"
}
refused "no rates"
refused "two sources" --from-prior --from "$work/post.csv"
refused "part of a triple" --birth 1 --death 0.1
refused "a model option with --from" --from "$work/post.csv" --population-limit 100
refused "a rate of 0" --birth 0 --mutation 0.1 --death 0.1
refused "the output over the sample" --from "$work/post.csv" --output "$work/post.csv"
# 1024 threads' order-free workspaces at 10^8 individuals: up to 819 GB,
# more than any machine this runs on; under an events cap that keeps the
# populations small they fit.
big=(--birth 1 --mutation 0.1 --death 0.1 --population-limit 100000000 --threads 1024)
refused "workspaces beyond the machine's memory" "${big[@]}"
grep -q "workspaces may take up to 819 GB (0.8 GB each" "$work/err" \
  || problem "workspaces beyond the machine's memory: $(cat "$work/err")"
"$program" simulate "${big[@]}" --max-events 10 > "$discard" || problem "small workspaces refused: $?"
"$program" --method adaptive "${big[@]:6}" --types 5 --diversity 0.5 --streams per-particle \
  --db "$work/big.db" > "$discard" 2> "$work/err"
[ $? -eq 2 ] && grep -q "workspaces may take up to" "$work/err" || problem "a run beyond the machine's memory: $(cat "$work/err")"
[ -e "$work/big.db" ] && problem "a run refused for its memory made its history"
refused "a history unfinished" --from "$work/missing.db"
# A sample cut short, inside its end mark or its last number or at a row's
# end, and a sample of before end marks a row short.
head -c "$(($(wc -c < "$work/post.csv") - 3))" "$work/post.csv" > "$work/cut.csv"
head -n -1 "$work/post.csv" | head -c -3 > "$work/cut_row.csv"
head -n -1 "$work/post.csv" > "$work/no_mark.csv"
sed '$d' "$work/no_mark.csv" > "$work/old.csv"
sed -i '1s/.*/# abc_smc 0.2.0/' "$work/old.csv"
for cut in "cut 3 bytes short:cut.csv:ends without a line end" \
           "cut inside its last number:cut_row.csv:ends without a line end" \
           "without its end mark:no_mark.csv:ends before its end mark '# rows = 25'" \
           "of 0.2.0 a row short:old.csv:holds 24 particles, and its '# particles' line says 25"; do
  IFS=: read -r what file message <<< "$cut"
  refused "a sample $what" --from "$work/$file"
  grep -qF "$message" "$work/err" || problem "a sample $what: $(cat "$work/err")"
done

# --counts: a line fed back with --types-file is its row's data set, types
# and diversity recorded to the last digit; the counts file is the same on
# any thread count; died-out rows have empty lines.
spectra=(--birth 1 --mutation 0.25 --death 0.4 --replicates 40 --population-limit 400 --sample-size 60)
"$program" simulate "${spectra[@]}" --threads 1 --output "$work/s1.csv" --counts "$work/c1.txt" \
  || problem "simulate --counts exited $?"
"$program" simulate "${spectra[@]}" --threads 4 --output "$work/s4.csv" --counts "$work/c4.txt" \
  || problem "simulate --counts on 4 threads exited $?"
cmp -s "$work/c1.txt" "$work/c4.txt" || problem "--counts differs on 4 threads"
[ "$(grep -vc '^#' "$work/c1.txt")" -eq 40 ] || problem "--counts holds not one line per row"
checked=0
while IFS=, read -r index _ _ _ types diversity _ _ died; do
  line=$(grep -v '^#' "$work/c1.txt" | sed -n "$((index + 1))p")
  if [ "$died" = 1 ]; then
    [ -z "$line" ] || problem "row $index died out but its counts line is '$line'"
    continue
  fi
  [ "$checked" -lt 5 ] || continue
  checked=$((checked + 1))
  printf '%s\n' "$line" > "$work/one.txt"
  "$program" simulate --types-file "$work/one.txt" --birth 1 --mutation 0.25 --death 0.4 \
    --population-limit 400 --output "$work/one.csv" || problem "row $index fed back exited $?"
  got_types=$(sed -n 's/^# types = \([0-9]*\).*/\1/p' "$work/one.csv")
  got_diversity=$(sed -n 's/^# diversity = \([^ ]*\).*/\1/p' "$work/one.csv")
  [ "$got_types" = "$types" ] || problem "row $index: $types types, its counts line gives $got_types"
  "$python" -c 'import sys; sys.exit(float(sys.argv[1]) != float(sys.argv[2]))' "$got_diversity" "$diversity" \
    || problem "row $index: diversity $diversity, its counts line gives $got_diversity"
done < <(rows "$work/s1.csv")
[ "$checked" -eq 5 ] || problem "too few surviving rows to feed back ($checked)"

[ "$fail" -eq 0 ] && echo "simulate tests: all checks passed"
exit "$fail"
