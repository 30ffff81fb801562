#!/usr/bin/env bash
# Every shell script of the tree passes shellcheck -x: those named *.sh and
# those whose first line starts sh or bash.
# Usage: tests/tree/shellcheck_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . -path './build*' -prune -o -path ./.git -prune -o -path ./out -prune -o -type f -print0
  fi
}

scripts=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  case "$file" in
    *.sh) scripts+=("$file") ;;
    *) head -n 1 -- "$file" | grep -qE '^#!.*[/ ](ba|da)?sh( |$)' && scripts+=("$file") ;;
  esac
done < <(list_files)

[ ${#scripts[@]} -gt 0 ] || { echo "tests/tree/shellcheck_test.sh: no shell script found in $1" >&2; exit 1; }
shellcheck -x -- "${scripts[@]}"
