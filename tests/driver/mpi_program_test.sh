#!/usr/bin/env bash
# abc_smc_mpi on 1, 2 and 3 ranks (oversubscribed where the machine has
# fewer cores) prints what one process with threads prints, for the default
# settings and 1000 particles, and so does the adaptive sampler (crossing an
# extinct distance, and with a sample and survival); the single stream on
# several ranks and a bad
# option are refused with one message; a rank killed mid-run ends the job
# within seconds, and the stored run resumes to the uninterrupted output.
mpi_program=$1
program=$2
. "$(dirname "$0")/program_test_lib.sh"
launch=(mpirun --oversubscribe --bind-to none)
[ "$(id -u)" -eq 0 ] && launch+=(--allow-run-as-root)

for particles in 100 1000; do
  "$program" --streams per-particle --particles "$particles" --threads 2 > "$work/one_$particles" \
    || problem "one process, $particles particles: exit status $?"
  for ranks in 1 2 3; do
    "${launch[@]}" -n "$ranks" "$mpi_program" --streams per-particle --particles "$particles" \
      --threads 2 > "$work/mpi" 2> "$work/mpi.err" \
      || { problem "$ranks ranks, $particles particles: exit status $?"; cat "$work/mpi.err"; }
    cmp -s <(body "$work/mpi") <(body "$work/one_$particles") \
      || problem "$ranks ranks, $particles particles: other numbers than one process"
  done
done

# The model options on several ranks: samples and survival drawn on each
# particle's own stream, the same digits as one process.
model=(--streams per-particle --particles 60 --population-limit 1500 --types 20 --diversity 0.9
       --target-tolerance 0.1 --sample-size 100 --on-extinction resimulate --threads 2)
"$program" "${model[@]}" > "$work/model_one" 2> "$discard" || problem "the model options: exit status $?"
"${launch[@]}" -n 3 "$mpi_program" "${model[@]}" > "$work/model_mpi" 2> "$discard" \
  || problem "the model options on 3 ranks: exit status $?"
cmp -s <(body "$work/model_mpi") <(body "$work/model_one") \
  || problem "the model options on 3 ranks print other numbers than one process"

# A crossing of the extinct point mass: its alphas chosen alike on every
# rank, the same digits as one process.
crossing=(--streams per-particle --types 10 --diversity 0.8 --population-limit 500
          --types-scale 30 --target-tolerance 0.3 --seed 1 --threads 2)
"$program" "${crossing[@]}" > "$work/crossing_one" 2> "$discard" \
  || problem "the crossing: exit status $?"
"${launch[@]}" -n 3 "$mpi_program" "${crossing[@]}" > "$work/crossing_mpi" 2> "$discard" \
  || problem "the crossing on 3 ranks: exit status $?"
cmp -s <(body "$work/crossing_mpi") <(body "$work/crossing_one") \
  || problem "the crossing on 3 ranks prints other numbers than one process"

# The adaptive sampler on 3 ranks: data whose extinct distance it bridges,
# and the model options; the same digits as one process.
bridge=(--method adaptive --types 10 --diversity 0.8 --population-limit 500 --types-scale 30
        --target-tolerance 0.3 --particles 400 --streams per-particle --threads 1)
adaptive_model=(--method adaptive "${model[@]}")
# More particles than the importance stage's mixtures hold normals.
capped=(--method adaptive --types 10 --diversity 0.8 --population-limit 60 --types-scale 30
        --target-tolerance 0.3 --particles 1200 --streams per-particle --threads 1)
for name in bridge adaptive_model capped; do
  declare -n opts=$name
  "$program" "${opts[@]}" > "$work/${name}_one" 2> "$discard" || problem "$name: exit status $?"
  "${launch[@]}" -n 3 "$mpi_program" "${opts[@]}" > "$work/${name}_mpi" 2> "$discard" \
    || problem "$name on 3 ranks: exit status $?"
  cmp -s <(body "$work/${name}_mpi") <(body "$work/${name}_one") \
    || problem "$name on 3 ranks prints other numbers than one process"
done

# The scaled distance of the spectrum's statistics on 3 ranks: the scales
# fixed from the prior draw's statistics gathered from every rank, the same
# digits as one process; cut back in its middle, resumed on 2 ranks to the
# same output.
printf '9 4 2 1 1 1 1 3 2 1\n' > "$work/spectrum.txt"
spectrum=(--method adaptive --streams per-particle --types-file "$work/spectrum.txt"
          --sample-size 25 --population-limit 300 --statistics types,diversity,spectrum,largest
          --target-tolerance 0.5 --particles 90 --threads 1)
"$program" "${spectrum[@]}" > "$work/spectrum_one" 2> "$discard" \
  || problem "the scaled distance: exit status $?"
"${launch[@]}" -n 3 "$mpi_program" "${spectrum[@]}" --db "$work/spectrum.db" \
  > "$work/spectrum_mpi" 2> "$discard" || problem "the scaled distance on 3 ranks: exit status $?"
cmp -s <(body "$work/spectrum_mpi") <(body "$work/spectrum_one") \
  || problem "the scaled distance on 3 ranks prints other numbers than one process"
cut_history "$work/spectrum.db"
"${launch[@]}" -n 2 "$mpi_program" --resume "$work/spectrum.db" > "$work/spectrum_resumed" \
  2> "$discard" || problem "the scaled distance resumed on 2 ranks: exit status $?"
cmp -s <(body "$work/spectrum_resumed") <(body "$work/spectrum_one") \
  || problem "the scaled distance resumed on 2 ranks prints other numbers than one process"

# Refusals: one message, whatever the ranks.
"${launch[@]}" -n 2 "$mpi_program" > "$work/x.out" 2> "$work/x.err"
[ $? -ne 0 ] || problem "the single stream on 2 ranks exited 0"
[ "$(grep -c '^abc_smc:' "$work/x.err")" -eq 1 ] || problem "the single stream on 2 ranks: not one message"
[ -s "$work/x.out" ] && problem "the single stream on 2 ranks wrote to standard output"
"${launch[@]}" -n 3 "$mpi_program" --streams per-particle --particles many > "$work/x.out" 2> "$work/x.err"
[ $? -ne 0 ] || problem "a bad option on 3 ranks exited 0"
[ "$(grep -c '^abc_smc:' "$work/x.err")" -eq 1 ] || problem "a bad option on 3 ranks: not one message"

printf '3 1 2\n' > "$work/types.txt"
"${launch[@]}" -n 2 "$mpi_program" --streams per-particle --types-file - < "$work/types.txt" \
  > "$work/x.out" 2> "$work/x.err"
[ $? -ne 0 ] || problem "--types-file - on 2 ranks exited 0"
grep -q -- "--types-file: '-'" "$work/x.err" && [ "$(grep -c '^abc_smc:' "$work/x.err")" -eq 1 ] \
  || problem "--types-file - on 2 ranks: not one message naming it"

# A rank killed mid-run: the job ends, non-zero, within seconds; the history
# resumes on other ranks and threads to the uninterrupted output. Three
# sweeps an iteration give the run seconds after its first iteration, so
# that a loaded machine still kills it before it ends.
long=(--streams per-particle --particles 1000 --sweeps 3)
"$program" "${long[@]}" --threads 6 --quiet > "$work/one_long" \
  || problem "one process, three sweeps: exit status $?"
"${launch[@]}" -n 3 "$mpi_program" "${long[@]}" --threads 2 \
  --db "$work/run.db" > "$work/kill.out" 2> "$work/kill.err" &
job=$!
# Killed as soon as its first iteration is stored.
for _ in $(seq 400); do
  [ -e "$work/run.db" ] && [ "$(rows_of "$work/run.db" iteration)" -ge 1 ] && break
  sleep 0.025
done
rank=$(pgrep -f -- "^$mpi_program ${long[*]}" | tail -n 1)
kill -KILL "$rank"
start=$(date +%s)
wait "$job"
status=$?
took=$(( $(date +%s) - start ))
[ "$status" -ne 0 ] || problem "a killed rank: the job exited 0"
[ "$took" -le 30 ] || problem "a killed rank: the job took $took s to end"
"${launch[@]}" -n 2 "$mpi_program" --resume "$work/run.db" --threads 3 > "$work/resumed" \
  2> "$work/resume.err" || { problem "the killed job's history did not resume: $?"; cat "$work/resume.err"; }
cmp -s <(body "$work/resumed") <(body "$work/one_long") \
  || problem "the killed job resumed to other numbers"

[ "$fail" -eq 0 ] && echo "MPI tests: all checks passed"
exit "$fail"
