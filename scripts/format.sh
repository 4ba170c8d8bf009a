#!/usr/bin/env bash
# Formats every C++ file of the tree with clang-format and the tree's
# .clang-format; with --check, changes nothing and fails, naming the files,
# when any would change.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(find src tests tools bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) | sort)

if [ "${1:-}" != --check ]; then
  clang-format -i "${files[@]}"
  exit 0
fi

unformatted=()
for file in "${files[@]}"; do
  if ! clang-format "$file" | cmp -s - "$file"; then
    unformatted+=("$file")
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "clang-format would change these files (make format changes them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
