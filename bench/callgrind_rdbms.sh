#!/usr/bin/env bash
# Counts the instructions of one round of rdbms_bench per contender under callgrind (repeatable
# where wall-clock time is not) and prints each count and its ratios to the two raw C API rounds and
# to SQLiteCpp. bench/run_all.sh runs the same counts beside the timed ratios.
#   bench/callgrind_rdbms.sh [path/to/rdbms_bench]
set -euo pipefail
bench=${1:-build/bench/rdbms_bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

declare -A counts
for contender in raw raw-by-name qox sqlitecpp; do
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/$contender.out" \
    "$bench" --once=$contender >/dev/null 2>"$out/$contender.log" || { cat "$out/$contender.log"; exit 1; }
  counts[$contender]=$(awk '/^summary:/ {print $2}' "$out/$contender.out")
done

for contender in raw raw-by-name qox sqlitecpp; do
  awk -v name=$contender -v n=${counts[$contender]} -v raw=${counts[raw]} -v named=${counts[raw-by-name]} \
    -v cpp=${counts[sqlitecpp]} \
    'BEGIN { printf "%-12s %13.0f instructions  %.4fx raw  %.4fx raw-by-name  %.4fx sqlitecpp\n", name, n, n / raw, n / named, n / cpp }'
done
