#!/usr/bin/env bash
# Instructions per traced call and per collector-table message, 32-bit against 64-bit, counted under
# callgrind (repeatable where wall-clock time on a shared machine is not). Both builds are Release
# builds of this tree with the benchmarks:
#   ./setup.sh build
#   QOX_ARCH=i386 QOX_BUILD_DIR=build-i386-bench QOX_CMAKE_ARGS="-DQOX_BUILD_BENCHMARKS=ON" ./setup.sh build
#   bench/callgrind_width.sh [64-bit build dir] [32-bit build dir]
# The traced call is rtman_bench's carrier IStatement::GetQuery through the shared library, with and
# without the trace compiled in (rtman_bench_untraced): the difference is the trace's own cost. A
# table message is the inclusive count of the four message operations of gc::MemoryTables called
# from outside the tables, divided by their calls (gc_tables_bench MemoryTables/10000 churn and
# repoint; stream recording and replay alike).
set -euo pipefail
wide=${1:-build}
narrow=${2:-build-i386-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# cost <callgrind file> <callee regex> [caller regex to leave out]: "<calls> <instructions>"
cost() {
  awk -v callee="$2" -v skip="${3:-^$}" '
    match($0, /^c?fn=\([0-9]+\)/) {
      id = substr($0, RSTART, RLENGTH); sub(/^c?fn=/, "", id)
      name = substr($0, RLENGTH + 2); if (name != "") names[id] = name
      if ($0 ~ /^fn=/) caller = id; else target = id
      next
    }
    /^calls=/ {
      split($0, a, /[= ]/)
      if (names[target] ~ callee && names[caller] !~ skip) { calls += a[2]; take = 1 }
      next
    }
    take { instructions += $2; take = 0 }
    END { printf "%.0f %.0f\n", calls, instructions }' "$1"
}

run() {  # run <name> <build> <benchmark> <filter>
  valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" "$2/bench/$3" --benchmark_filter="$4" \
    --benchmark_min_time=0.05 >"$out/$1.log" 2>&1 || { cat "$out/$1.log"; exit 1; }
}

report() {  # report <label> <64-bit counts> <32-bit counts>
  read -r c64 i64 <<<"$2"
  read -r c32 i32 <<<"$3"
  awk -v l="$1" -v c64="$c64" -v i64="$i64" -v c32="$c32" -v i32="$i32" \
    'BEGIN { printf "%-28s 64-bit %8.1f  32-bit %8.1f instructions per call  ratio %.2f\n", l, i64 / c64, i32 / c32, (i32 / c32) / (i64 / c64) }'
}

# carrier <name> <program>: collected instructions per counted call (rtman_bench --instructions)
carrier() {
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/$1.out" "$2" --instructions=GetQuery \
    >"$out/$1.log" 2>&1 || { cat "$out/$1.log"; exit 1; }
  echo "1000000 $(awk '/^summary:/ {print $2}' "$out/$1.out")"
}

for width in 64 32; do
  dir=$wide; [ $width = 32 ] && dir=$narrow
  declare "traced$width=$(carrier traced$width "$dir/bench/rtman_bench")"
  declare "untraced$width=$(carrier untraced$width "$dir/bench/rtman_bench_untraced")"
  run churn$width "$dir" gc_tables_bench '^MemoryTables/10000/churn'
  run repoint$width "$dir" gc_tables_bench '^MemoryTables/10000/repoint'
done
trace_only() {  # trace_only <traced counts> <untraced counts>: "<calls> <instructions of the trace>"
  read -r c t <<<"$1"; read -r _ u <<<"$2"; echo "$c $((t - u))"
}
messages='gc::MemoryTables::(AddBlock|AddSptr|UpdateSptr|RemoveSptr)[(]'
report "traced GetQuery" "$traced64" "$traced32"
report "the trace alone" "$(trace_only "$traced64" "$untraced64")" "$(trace_only "$traced32" "$untraced32")"
for load in churn repoint; do
  report "table message, 10^4 $load" "$(cost "$out/${load}64.out" "$messages" 'gc::MemoryTables::')" \
    "$(cost "$out/${load}32.out" "$messages" 'gc::MemoryTables::')"
done
