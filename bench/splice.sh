#!/usr/bin/env bash
# Puts a generated text into a document between its two marker lines, which
# stay; what was between them is replaced. The benchmark run uses it so that
# docs/benchmarks.md shows the figures of the last run, never copies.
#   bench/splice.sh DOC GENERATED_FILE
set -euo pipefail
doc=$1 generated=$2
begin='<!-- bench results: begin'
end='<!-- bench results: end'
[ "$(grep -c "^$begin" "$doc")" = 1 ] && [ "$(grep -c "^$end" "$doc")" = 1 ] ||
  { echo "$doc lacks its two marker lines ($begin ... / $end ...)" >&2; exit 2; }
tmp=$(mktemp "$doc.XXXXXX")
awk -v begin="$begin" -v end="$end" -v generated="$generated" '
  index($0, begin) == 1 { print; while ((getline line < generated) > 0) print line; skipping = 1; next }
  index($0, end) == 1 { skipping = 0 }
  !skipping { print }' "$doc" > "$tmp"
chmod --reference="$doc" "$tmp"
mv "$tmp" "$doc"
