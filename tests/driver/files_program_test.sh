#!/usr/bin/env bash
# What the run's files do to what is at their names: a device node, a FIFO
# and a descriptor (/dev/stdout) are written through and stay what they
# are; a symbolic link stays a link and its target is replaced; an existing
# sample survives a failed write byte for byte; names that would make one
# file overwrite another (the sample over the types file or the history)
# are refused before any work. Every file the test touches is made in its
# own temporary folder: device nodes by mknod, as root, and skipped
# otherwise.
program=$1
. "$(dirname "$0")/program_test_lib.sh"
quick=(--particles 10 --max-iterations 1 --quiet)
as_root=0
[ "$(id -u)" -eq 0 ] && as_root=1

# The sample a regular file receives, to compare with what else receives it.
"$program" "${quick[@]}" --output "$work/plain.csv" > "$discard" 2>&1 || problem "plain run exited $?"
grep -qx 'birth,mutation,death' "$work/plain.csv" || problem "the plain sample has no header"

# Devices of the test's own: the null device takes the sample and stays a
# device; the full device fails the write, which is exit status 1.
if [ "$as_root" -eq 1 ]; then
  mknod "$work/null" c 1 3
  mknod "$work/full" c 1 7
  ln -s null "$work/null_link"
  for name in null null_link; do
    "$program" "${quick[@]}" --output "$work/$name" > "$discard" 2> "$work/err"
    status=$?
    [ "$status" -eq 0 ] || problem "--output $name: exit status $status: $(cat "$work/err")"
  done
  [ -c "$work/null" ] || problem "the device node is no longer a device"
  [ -L "$work/null_link" ] || problem "the link to the device is no longer a link"
  "$program" "${quick[@]}" --output "$work/full" > "$discard" 2> "$work/err"
  status=$?
  [ "$status" -eq 1 ] || problem "--output to a full device: exit status $status, expected 1"
  grep -q "cannot write" "$work/err" || problem "--output to a full device: no message"
  [ -c "$work/full" ] || problem "the full device is no longer a device"
  # A history cannot be a device: refused, and the device stays.
  "$program" "${quick[@]}" --db "$work/null" --replace-db > "$discard" 2> "$work/err"
  [ $? -eq 2 ] && grep -q "not a regular file" "$work/err" || problem "--db on a device is not refused"
  [ -c "$work/null" ] || problem "--db --replace-db replaced a device"
else
  echo "note: not root, the device cases are skipped"
fi

# A FIFO with a reader gets the sample, and stays a FIFO.
mkfifo "$work/fifo"
cat "$work/fifo" > "$work/from_fifo" &
reader=$!
"$program" "${quick[@]}" --output "$work/fifo" > "$discard" 2> "$work/err" \
  || problem "--output to a FIFO exited $?: $(cat "$work/err")"
wait "$reader"
cmp -s "$work/from_fifo" "$work/plain.csv" || problem "the FIFO's reader did not get the sample"
[ -p "$work/fifo" ] || problem "the FIFO is no longer a FIFO"

# Standard output as the sample's name: a pipe gets the report and then the
# sample; a file that standard output was redirected to keeps the report
# and gets the sample after it (the descriptor is written, not the name).
"$program" "${quick[@]}" --output /dev/stdout 2> "$work/err" | cat > "$work/piped"
[ "${PIPESTATUS[0]}" -eq 0 ] || problem "--output /dev/stdout into a pipe: $(cat "$work/err")"
"$program" "${quick[@]}" --output /dev/stdout > "$work/redirected" 2> "$work/err" \
  || problem "--output /dev/stdout into a file exited $?"
for f in piped redirected; do
  grep -q '^CPU Time$' "$work/$f" || problem "--output /dev/stdout ($f): the report is gone"
  tail -n 11 "$work/$f" | cmp -s - <(tail -n 11 "$work/plain.csv") \
    || problem "--output /dev/stdout ($f): the sample does not follow the report"
done

# Links: a link to a file keeps being a link and its target gets the
# sample; a dangling link gets its target made.
echo "old" > "$work/target.csv"
ln -s target.csv "$work/link.csv"
ln -s made.csv "$work/dangling.csv"
for name in link dangling; do
  "$program" "${quick[@]}" --output "$work/$name.csv" > "$discard" 2> "$work/err" \
    || problem "--output to a $name link exited $?: $(cat "$work/err")"
  [ -L "$work/$name.csv" ] || problem "the $name link is no longer a link"
done
cmp -s "$work/target.csv" "$work/plain.csv" || problem "the link's target did not get the sample"
cmp -s "$work/made.csv" "$work/plain.csv" || problem "the dangling link's target was not made"
# A history through a link: the link stays, the history is made where it
# points, and resumes through the link.
ln -s real.db "$work/link.db"
"$program" "${quick[@]}" --db "$work/link.db" > "$discard" 2>&1 || problem "--db through a link exited $?"
[ -L "$work/link.db" ] && [ -f "$work/real.db" ] || problem "--db through a link replaced the link"
"$program" --resume "$work/link.db" > "$work/resumed" 2> "$discard" || problem "--resume through a link exited $?"

# A sample that cannot be written whole (a file size limit below its size)
# leaves the one already there as it was.
head -c 20000 /proc/self/exe | od -An -tx1 > "$work/kept.csv"
cp "$work/kept.csv" "$work/kept.before"
( ulimit -f 4; exec "$program" --quiet --output "$work/kept.csv" ) 2> "$work/err" | cat > "$discard"
[ "${PIPESTATUS[0]}" -eq 1 ] || problem "a sample over the file size limit did not exit 1"
cmp -s "$work/kept.csv" "$work/kept.before" || problem "a failed write changed the file already there"
[ -z "$(find "$work" -maxdepth 1 -name '.kept.csv.*')" ] || problem "a failed write left its temporary file"

# Names that would overwrite one another: refused with status 2 before any
# work, and the files stay as they were.
printf '3 1 2\n' > "$work/types.txt"
ln -s types.txt "$work/types_link.txt"
"$program" "${quick[@]}" --db "$work/h.db" > "$discard" 2>&1 || problem "making a history exited $?"
cp "$work/h.db" "$work/h.before"
refused() {
  local what=$1
  shift
  "$program" "$@" > "$work/out" 2> "$work/err"
  local status=$?
  [ "$status" -eq 2 ] || problem "$what: exit status $status, expected 2"
  [ -s "$work/out" ] && problem "$what: wrote to standard output"
  [ "$(wc -l < "$work/err")" -eq 1 ] || problem "$what: not one line on standard error"
  grep -q -- "--output" "$work/err" || problem "$what: the message does not name --output"
}
refused "--output the types file" "${quick[@]}" --types-file "$work/types.txt" --output "$work/types.txt"
refused "--output a link to the types file" "${quick[@]}" --types-file "$work/types.txt" \
  --output "$work/types_link.txt"
refused "--output the new history" "${quick[@]}" --db "$work/new.db" --output "$work/new.db"
refused "--output the replaced history" "${quick[@]}" --db "$work/h.db" --replace-db --output "$work/h.db"
refused "--output the resumed history" --resume "$work/h.db" --output "$work/h.db"
refused "--output the history's journal" --resume "$work/h.db" --output "$work/h.db-wal"
refused "--output the history's shared memory" "${quick[@]}" --db "$work/other.db" \
  --output "$work/other.db-shm"
[ "$(cat "$work/types.txt")" = "3 1 2" ] || problem "a refused run changed the types file"
cmp -s "$work/h.db" "$work/h.before" || problem "a refused run changed the history"
[ -e "$work/new.db" ] && problem "a refused run made its history"
[ -e "$work/h.db-wal" ] && problem "a refused resume left a journal beside the history"

[ "$fail" -eq 0 ] && echo "file tests: all checks passed"
exit "$fail"
