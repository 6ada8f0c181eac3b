#!/usr/bin/env bash
# Builds the program with g++ and clang++ at -O0, -O2, -O3 and with
# -march=native, runs each build, and requires every printed line but the
# seconds to equal the committed fixture.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
fixture=$root/tests/driver/expected_output.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

printf '%-8s  %-18s  %-8s  %s\n' compiler flags seconds outcome
for cxx in g++ clang++; do
  for flags in "-O0" "-O2" "-O3" "-O3 -march=native"; do
    dir=$work/$cxx${flags// /}
    if ! { cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
             -DCMAKE_CXX_FLAGS="$flags" -DABC_SMC_TESTS=OFF -DABC_SMC_BENCH=OFF \
           && cmake --build "$dir" -j --target abc_smc; } > "$dir.log" 2>&1; then
      printf '%-8s  %-18s  %-8s  %s\n' "$cxx" "$flags" - "BUILD FAILED"
      tail -n 20 "$dir.log"
      fail=1
      continue
    fi
    "$dir/driver/abc_smc" > "$dir.out" 2> "$dir.err"
    status=$?
    seconds=$(tail -n 1 "$dir.out")
    if [ "$status" -ne 0 ]; then
      outcome="EXIT STATUS $status"
      fail=1
    elif head -n -1 "$dir.out" | cmp -s - "$fixture"; then
      outcome="identical to the fixture"
    else
      outcome="DIFFERS from the fixture"
      head -n -1 "$dir.out" | diff "$fixture" - | head -n 10
      fail=1
    fi
    printf '%-8s  %-18s  %-8s  %s\n' "$cxx" "$flags" "$seconds" "$outcome"
  done
done
exit "$fail"
