#!/usr/bin/env bash
# The format check: every C++ file git tracks must be as clang-format (with the tree's
# .clang-format) writes it. Prints each file that differs and the first lines of the change;
# exits 1 when any does. `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = "--fix" ] && fix=1
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.h.in' '*.cc.in')
bad=0
for f in "${files[@]}"; do
  if [ $fix -eq 1 ]; then
    clang-format -i "$f"
  elif ! clang-format "$f" | cmp -s - "$f"; then
    echo "format: $f differs from clang-format's layout:"
    clang-format "$f" | diff -u "$f" - | sed -n '3,12p' || true
    bad=1
  fi
done
if [ $bad -ne 0 ]; then
  echo "format: run scripts/check-format.sh --fix (or make format) and commit the result"
  exit 1
fi
echo "format: ${#files[@]} files as clang-format writes them"
