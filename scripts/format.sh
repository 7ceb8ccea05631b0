#!/usr/bin/env bash
# Formats the C++ files a change touches with the project's .clang-format, leaving every other file as it is.
#   scripts/format.sh [--check] [BASE]
# The change is what differs from BASE (default HEAD: the uncommitted edits and untracked files). With
# --check nothing is written: the files that would change are listed and the exit status is 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=false
if [[ ${1:-} == --check ]]; then check=true; shift; fi
base=${1:-HEAD}
command -v clang-format >/dev/null || { echo "format: clang-format is not installed" >&2; exit 2; }
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || exit 0

mapfile -t files < <({ git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.hpp' '*.h' '*.cc'
                       git ls-files --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc'; } | sort -u)
[[ ${#files[@]} -gt 0 ]] || exit 0
if $check; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --style=file "$f" | cmp -s - "$f" || bad+=("$f")
  done
  [[ ${#bad[@]} -eq 0 ]] && exit 0
  echo "format: these changed files differ from .clang-format (run scripts/format.sh):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
clang-format --style=file -i "${files[@]}"
