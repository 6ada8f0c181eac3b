#!/usr/bin/env bash
# Every C++ file of the tree as .clang-format writes it: lists the files
# clang-format would change and fails if there are any. With --apply,
# formats them in place instead. CLANG_FORMAT names the binary (default
# clang-format, Debian's package of that name).
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
command -v "$format" > /dev/null || { echo "format: $format not found (Debian: clang-format)"; exit 2; }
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
