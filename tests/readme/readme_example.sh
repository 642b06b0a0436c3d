#!/usr/bin/env bash
# readme_example.sh README CC INCLUDE_DIR LIBRARY WORK_DIR
# Takes the first C block after "## The C API at a glance" and the first text
# block after it, builds the C block against the library, runs it and
# compares its output with the text block.
set -euo pipefail
readme=$1 cc=$2 include=$3 lib=$4 work=$5
mkdir -p "$work"
block() {  # block LANG: the first fenced block of LANG in the section
  awk -v lang="$1" '
    /^## / { in_section = ($0 == "## The C API at a glance") }
    in_section && !done && $0 == "```" lang { inside = 1; next }
    inside && $0 == "```" { inside = 0; done = 1; next }
    inside { print }' "$readme"
}
block c > "$work/example.c"
block text > "$work/expected.txt"
test -s "$work/example.c" || { echo "no C example in $readme"; exit 1; }
test -s "$work/expected.txt" || { echo "no output shown in $readme"; exit 1; }
lines=$(wc -l < "$work/example.c")
echo "example: $lines lines"
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$include" -o "$work/example" \
  "$work/example.c" "$lib" -Wl,-rpath,"$(dirname "$lib")"
"$work/example" > "$work/got.txt"
diff -u "$work/expected.txt" "$work/got.txt"
echo "README example: built, ran and printed what the README shows"
