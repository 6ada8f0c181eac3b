#!/usr/bin/env bash
# Every C++ file of the tree as .clang-format writes it: lists the files
# clang-format would change and fails if there are any. With --apply,
# formats them in place instead. CLANG_FORMAT names the binary (default
# clang-format-14, else clang-format: Debian's package of that name). The
# style is written for version 14, whose choices the tree follows: another
# version may lay out a line otherwise, so it is refused by name.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${CLANG_FORMAT:-}" ]; then
  CLANG_FORMAT=clang-format
  command -v clang-format-14 > /dev/null && CLANG_FORMAT=clang-format-14
fi
format=$CLANG_FORMAT
command -v "$format" > /dev/null || { echo "format: $format not found (Debian: clang-format)"; exit 2; }
version=$("$format" --version | head -n 1)
case "$version" in
  *"version 14."*) ;;
  *) echo "format: the style is written for clang-format 14, and $format is: $version"; exit 2 ;;
esac
mapfile -d '' files < <(git ls-files -z '*.cpp' '*.hpp')
if [ "${1:-}" = --apply ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  "$format" --style=file --dry-run --Werror "$f" > /dev/null 2>&1 || unformatted+=("$f")
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  echo "format: ${#unformatted[@]} files are not as .clang-format writes them (bash .ci/format.sh --apply):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "format: every C++ file as .clang-format writes it"
