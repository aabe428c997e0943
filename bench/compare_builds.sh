#!/usr/bin/env bash
# Weighs the collector of one revision against another's, from the same run: each revision is built
# on its own (library and collector benchmarks), and the two builds' programs run alternately, each
# with its own libqox64.so, on the same pinned cores. Programs built against one revision's headers
# carry that revision's inline client code, so a program never runs on the other's library.
#
#   bench/compare_builds.sh REV_OLD REV_NEW [group...]   old against new
#   bench/compare_builds.sh REV [group...]                one revision alone (its figures and peers)
#
# Groups (extended regular expressions over these names; default: every group marked "default"):
#   steady       the steady loop, 10^4 and 10^6 live objects, 1 and 4 client threads, against
#                std::shared_ptr: ns_per_op, fence lag, resident and heap growth
#   push         one registration message, the client's time, against a bare queue and a thread-local log
#   push-instructions  the same in the client thread's instructions (callgrind), against the log
#   reclaim      one million nodes in rings with a chord, dropped, against Boehm (with finalizers)
#   list         chains and doubly linked lists of 10^4 to 10^6 nodes, dropped, likewise
#   tables       a list's reclaim by the tables alone and their peak bytes per node
#   classic      GCBench (1 and 4 threads) and binary-trees at depth 16, each case in a fresh process,
#                against Boehm with finalizers and std::shared_ptr: time and peak resident set
#   classic-18   binary-trees at depth 18 (not by default: about 4 minutes per repetition and side)
#
# Environment:
#   QOX_COMPARE_REPS     repetitions, each running both builds (default 3); the order of the two
#                        builds alternates from one repetition to the next
#   QOX_COMPARE_RESULTS  keep the raw figures in this file (lines: side rep group case metric value
#                        kind; failed or missing cases in <file>.skipped)
#   QOX_COMPARE_FROM     print the table from such a file instead of building and running
#   QOX_COMPARE_DIR      scratch directory of the builds (default ${TMPDIR:-/tmp}/qox-compare); a build
#                        there is reused (one per side and commit: the same revision twice is two builds)
#   QOX_BUILD_JOBS       parallel build jobs (default 3)
#   QOX_BUILD_CPUS       cores the builds are pinned to (e.g. "0-6"; default: not pinned)
#   QOX_BENCH_CPUS, QOX_BENCH_LOCK   as for run_all.sh: the cores to pin to and the lock every timed run
#                        holds; each program is pinned as run_all.sh pins it
#
# The table: for each case and metric, each side's median over the repetitions, new/old as the median
# of the per-repetition ratios (repetition i of new over repetition i of old) with their range, and
# each side's ratio to its peer, taken within the same process run (subject over peer, repetition by
# repetition, median). A peer's own new/old ratio is the run's noise: its code is the same on both
# sides unless the benchmark itself changed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/bench_common.sh"  # expand_cpus, cpus, pin, cores_up_to, json_to_results

# ---- the groups: name ; program ; how it runs ; cores (at most) ; cases ; metrics ; default -------
# How: timed (one process per repetition, its cases selected by the regular expression), fresh (each
# case in a process of its own, as run_all.sh runs gc_classic_bench), instructions (callgrind, the
# client thread; the cases are gc_bench --instructions names). The cores are run_all.sh's for the
# program: the collector's programs size their cases to them.
read -r -d '' GROUPS_TABLE <<'EOF' || true
steady;gc_bench;timed;9;^BM_Steady_(Collector|SharedPtr)/(10000|1000000)/iterations:1/manual_time/threads:(1|4)$;ns_per_op fence_lag_ms_max rss_growth_MiB heap_growth_MiB;default
push;gc_bench;timed;9;^BM_Push_(Collector|BareQueue|ThreadLocalLog)/;time;default
push-instructions;gc_bench;instructions;9;push append;instructions;default
reclaim;gc_bench;timed;9;^BM_Reclaim_(Collector|Boehm|BoehmFinalizers)/;time;default
list;gc_bench;timed;9;^BM_List_(Collector|Boehm|BoehmFinalizers)/;time;default
tables;gc_tables_bench;timed;1;^ListReclaim/;ns_per_node peak_table_bytes_per_node;default
classic;gc_classic_bench;fresh;5;^BM_(GCBench_[A-Za-z]+/threads:(1|4)|BinaryTrees_[A-Za-z]+/depth:16/threads:(1|4))/;time peak_MiB;default
classic-18;gc_classic_bench;fresh;5;^BM_BinaryTrees_[A-Za-z]+/depth:18/;time peak_MiB;
EOF

# ---- peers: subject family | peer family (the variant after the family is the same on both) ------
read -r -d '' PEERS <<'EOF' || true
BM_Steady_Collector|BM_Steady_SharedPtr
BM_Push_Collector|BM_Push_ThreadLocalLog
BM_Push_Collector|BM_Push_BareQueue
push|append
BM_Reclaim_Collector|BM_Reclaim_BoehmFinalizers
BM_Reclaim_Collector|BM_Reclaim_Boehm
BM_List_Collector|BM_List_BoehmFinalizers
BM_List_Collector|BM_List_Boehm
BM_GCBench_Collector|BM_GCBench_BoehmFinalizers
BM_GCBench_Collector|BM_GCBench_SharedPtr
BM_BinaryTrees_Collector|BM_BinaryTrees_BoehmFinalizers
BM_BinaryTrees_Collector|BM_BinaryTrees_SharedPtr
EOF

benchmark_targets=(gc_bench gc_classic_bench gc_tables_bench)
from=${QOX_COMPARE_FROM:-}
reps=${QOX_COMPARE_REPS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

usage() {
  sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The groups wanted: the arguments that are not revisions, or the default ones.
select_groups() {  # select_groups <filter...>
  local filter name rest default
  filter=$(IFS='|'; echo "$*")
  while IFS=';' read -r name rest; do
    [ -n "$name" ] || continue
    default=${rest##*;}
    if [ -n "$filter" ]; then
      if [[ $name =~ ^($filter)$ ]]; then echo "$name"; fi
    elif [ "$default" = default ]; then
      echo "$name"
    fi
  done <<<"$GROUPS_TABLE"
}

group_field() {  # group_field <group> <field number, 2 = program>
  awk -F';' -v g="$1" -v f="$2" '$1 == g { print $f }' <<<"$GROUPS_TABLE"
}

if [ -z "$from" ]; then
  [ $# -ge 1 ] || usage
  git -C "$here" rev-parse --verify -q "$1^{commit}" >/dev/null || { echo "compare_builds: $1 is no revision" >&2; usage; }
  sides=(old)
  revs=("$(git -C "$here" rev-parse "$1^{commit}")")
  shift
  if [ $# -ge 1 ] && git -C "$here" rev-parse --verify -q "$1^{commit}" >/dev/null; then
    sides+=(new)
    revs+=("$(git -C "$here" rev-parse "$1^{commit}")")
    shift
  fi
  groups=($(select_groups "$@"))
  [ ${#groups[@]} -gt 0 ] || { echo "compare_builds: no group matches '$*'" >&2; exit 2; }
  results=${QOX_COMPARE_RESULTS:-$work/results}
  : >"$results"
  skipped="$results.skipped"  # lines: side rep group|case (empty: the whole group)|reason
  : >"$skipped"
else
  results=$from
  skipped="$from.skipped"
  [ -f "$skipped" ] || : >"$skipped"
  sides=($(awk '{ print $1 }' "$results" | sort -u | sort -r))  # old before new
fi

skip() {  # skip <side> <rep> <group> <reason> [case]
  echo "compare_builds: $1 (repetition $2) skipped $3${5:+ $5}: $4" >&2
  echo "$1 $2 $3|${5:-}|$4" >>"$skipped"
}

# ---- building -------------------------------------------------------------------------------------

scratch=${QOX_COMPARE_DIR:-${TMPDIR:-/tmp}/qox-compare}
declare -A build_of
build_side() {  # build_side <side> <commit>: sets build_of[side]
  local side=$1 rev=$2 dir target built=0
  dir="$scratch/$side-$rev"
  build_of[$side]=$dir/build
  local on=()
  [ -z "${QOX_BUILD_CPUS:-}" ] || on=(taskset -c "$QOX_BUILD_CPUS")
  if [ ! -f "$dir/src/CMakeLists.txt" ]; then
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    git -C "$(git -C "$here" rev-parse --show-toplevel)" archive "$rev" | tar -x -C "$dir/src"
  fi
  echo "compare_builds: building $side (${rev:0:10}) in $dir/build" >&2
  "${on[@]}" cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DQOX_BUILD_BENCHMARKS=ON \
    -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_EXAMPLES=OFF >"$dir/configure.log" 2>&1 ||
    { tail -20 "$dir/configure.log" >&2; echo "compare_builds: $side does not configure" >&2; exit 1; }
  # Each program on its own: one that no longer builds on a side leaves that side's groups skipped.
  for target in "${benchmark_targets[@]}"; do
    if "${on[@]}" cmake --build "$dir/build" -j "${QOX_BUILD_JOBS:-3}" --target "$target" >"$dir/build-$target.log" 2>&1; then
      built=$((built + 1))
    else
      echo "compare_builds: $side: $target does not build (see $dir/build-$target.log)" >&2
      rm -f "$dir/build/bench/$target"
    fi
  done
  [ $built -gt 0 ] || { echo "compare_builds: $side builds none of ${benchmark_targets[*]}" >&2; exit 1; }
}

# The side's programs must load the side's own library: each build's programs find it by their run
# path, and LD_LIBRARY_PATH (which would come first) is set to the same directory.
side_env() {  # side_env <side> <command...>
  local lib="${build_of[$1]}/framework:${build_of[$1]}/vorbind"
  shift
  LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$@"
}
check_library() {  # check_library <side> <program>
  local program="${build_of[$1]}/bench/$2" found
  [ -x "$program" ] || return 0
  # gc_tables_bench measures the internal classes through the static twin: no library to load.
  readelf -d "$program" | grep -q 'NEEDED.*libqox64\.so' || return 0
  found=$(side_env "$1" ldd "$program" | awk '$1 ~ /^libqox64\.so/ { print $3 }')
  if [ -z "$found" ] || [ "$(readlink -f "$found")" != "$(readlink -f "${build_of[$1]}/framework/$(basename "$found")")" ]; then
    echo "compare_builds: $1's $2 loads '${found:-no libqox64.so}', not its own build's" >&2
    exit 1
  fi
  echo "compare_builds: $1's $2 loads $found" >&2
}

# ---- running --------------------------------------------------------------------------------------

run_group_side() {  # run_group_side <side> <rep> <group> [case]: one process run (fresh: one case)
  local side=$1 rep=$2 group=$3 only=${4:-} program how cores selection bench log json name
  program=$(group_field "$group" 2)
  how=$(group_field "$group" 3)
  cores=$(cores_up_to "$(group_field "$group" 4)")
  selection=$(group_field "$group" 5)
  bench="${build_of[$side]}/bench/$program"
  [ -x "$bench" ] || { skip "$side" "$rep" "$group" "$program is not built"; return; }
  log="$work/$side.log"
  json="$work/$side.json"
  case $how in
    timed | fresh)
      [ "$how" = timed ] || selection="^${only}\$"
      if ! side_env "$side" pin "$cores" "$bench" --benchmark_filter="$selection" --benchmark_format=json >"$json" 2>"$log"; then
        cat "$log" >&2
        skip "$side" "$rep" "$group" "$program failed" "$only"
        return
      fi
      sed -n 's/^run_all-skip: \([^:]*\): \(.*\)$/\1|\2/p' "$log" | while IFS='|' read -r name reason; do
        [ "$rep" != 1 ] || skip "$side" "$rep" "$group" "$reason" "$name"
      done
      if ! grep -q '"run_name"' "$json"; then
        skip "$side" "$rep" "$group" "no case matches $selection"
        return
      fi
      json_to_results "$side $rep $group" "$json"
      ;;
    instructions)
      for name in $selection; do
        rm -f "$work"/cg.out*
        if side_env "$side" pin "$cores" valgrind --tool=callgrind --collect-atstart=no --separate-threads=yes \
          --callgrind-out-file="$work/cg.out" "$bench" --instructions="$name" >/dev/null 2>"$log"; then
          # The main thread's count, per message (the program sends 10,000 under the counter).
          awk -v run="$side $rep $group" -v name="$name" '/^summary:/ { print run, name, "instructions", $2 / 10000, "rep" }' \
            "$work/cg.out-01" >>"$results"
        else
          cat "$log" >&2
          skip "$side" "$rep" "$group" "callgrind failed" "$name"
        fi
      done
      ;;
  esac
}

# The cases of a fresh group: each side's list, in the old side's order, then the new side's own.
fresh_cases() {  # fresh_cases <group>
  local program cores selection side bench
  program=$(group_field "$1" 2)
  cores=$(cores_up_to "$(group_field "$1" 4)")
  selection=$(group_field "$1" 5)
  for side in "${sides[@]}"; do
    bench="${build_of[$side]}/bench/$program"
    [ -x "$bench" ] || continue
    side_env "$side" pin "$cores" "$bench" --benchmark_list_tests=true 2>/dev/null | grep -E "$selection" || true
  done | awk '!seen[$0]++'
}

# A case only one side has is a skip on the other.
declare -A listed_of
fresh_has() {  # fresh_has <side> <group> <case>
  local program cores
  if [ -z "${listed_of[$1 $2]+set}" ]; then
    program=$(group_field "$2" 2)
    cores=$(cores_up_to "$(group_field "$2" 4)")
    listed_of[$1 $2]=$([ ! -x "${build_of[$1]}/bench/$program" ] ||
      side_env "$1" pin "$cores" "${build_of[$1]}/bench/$program" --benchmark_list_tests=true 2>/dev/null || true)
  fi
  grep -qxF "$3" <<<"${listed_of[$1 $2]}"
}

if [ -z "$from" ]; then
  command -v valgrind >/dev/null || echo "compare_builds: valgrind missing: no instruction counts" >&2
  for i in "${!sides[@]}"; do
    build_side "${sides[$i]}" "${revs[$i]}"
  done
  for side in "${sides[@]}"; do
    for program in "${benchmark_targets[@]}"; do check_library "$side" "$program"; done
  done
  declare -A cases_of
  for group in "${groups[@]}"; do
    [ "$(group_field "$group" 3)" != fresh ] || cases_of[$group]=$(fresh_cases "$group")
  done
  started=$SECONDS
  for ((rep = 1; rep <= reps; rep++)); do
    # The order of the sides alternates, so that neither always runs first after the other's heap.
    order=("${sides[@]}")
    [ $((rep % 2)) = 1 ] || [ ${#sides[@]} = 1 ] || order=(new old)
    for group in "${groups[@]}"; do
      group_started=$SECONDS
      if [ "$(group_field "$group" 3)" = fresh ]; then
        for name in ${cases_of[$group]}; do
          for side in "${order[@]}"; do
            if fresh_has "$side" "$group" "$name"; then run_group_side "$side" "$rep" "$group" "$name"
            elif [ "$rep" = 1 ]; then skip "$side" "$rep" "$group" "not in this build" "$name"; fi
          done
        done
      else
        for side in "${order[@]}"; do run_group_side "$side" "$rep" "$group"; done
      fi
      echo "compare_builds: repetition $rep/$reps, $group: $((SECONDS - group_started)) s" >&2
    done
  done
  echo "compare_builds: ${#sides[@]} side(s), $reps repetition(s): $((SECONDS - started)) s of runs" >&2
fi

# ---- the table ------------------------------------------------------------------------------------

{
  echo "#METRICS"
  while IFS=';' read -r name _ _ _ _ metrics _; do [ -z "$name" ] || echo "$name $metrics"; done <<<"$GROUPS_TABLE"
  echo "#PEERS"
  tr '|' ' ' <<<"$PEERS"
  echo "#RESULTS"
  cat "$results"
} | awk -v nsides=${#sides[@]} '
  function median(list,   n, i, j, t, a) {
    n = split(list, a, " ")
    if (n == 0) return ""
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function fmt(x) { return x == "" ? "-" : sprintf("%.4g", x) }
  function ratio(x) { return x == "" ? "-" : sprintf("%.3f", x) }
  # The family of a case and its variant: "BM_Steady_Collector" and "/1000000/...".
  function family(name) { return index(name, "/") ? substr(name, 1, index(name, "/") - 1) : name }
  function variant(name) { return substr(name, length(family(name)) + 1) }
  # Median over the repetitions of subject over peer, each taken within one repetition of one side.
  function peer_ratio(side, sname, pname, metric,   r, list) {
    list = ""
    for (r = 1; r <= maxrep; r++)
      if ((side, r, sname, metric) in v && (side, r, pname, metric) in v && v[side, r, pname, metric] != 0)
        list = list " " v[side, r, sname, metric] / v[side, r, pname, metric]
    return median(list)
  }
  /^#METRICS/ { part = 1; next }
  /^#PEERS/ { part = 2; next }
  /^#RESULTS/ { part = 3; next }
  part == 1 { groupRank[$1] = ++groups; for (i = 2; i <= NF; i++) { wanted[$1, $i] = 1; metricRank[$1, $i] = i } next }
  part == 2 { npeers[$1]++; peer[$1, npeers[$1]] = $2; next }
  part == 3 {
    side = $1; rep = $2; group = $3; name = $4; metric = $5
    if (!((group, metric) in wanted)) next
    k = side SUBSEP rep SUBSEP name SUBSEP metric
    all[k] = all[k] " " $6
    if (rep > maxrep) maxrep = rep
    if (!((name, metric) in seen)) { seen[name, metric] = 1; order[++n] = name SUBSEP metric; groupOf[name] = group }
  }
  END {
    # A process that ran a case more than once (its own repetitions) gives its median.
    for (k in all) v[k] = median(all[k])
    for (i = 1; i <= n; i++) {
      split(order[i], nm, SUBSEP); name = nm[1]; metric = nm[2]
      olds = ""; news = ""; ratios = ""; lo = ""; hi = ""
      for (r = 1; r <= maxrep; r++) {
        if (("old", r, name, metric) in v) olds = olds " " v["old", r, name, metric]
        if (("new", r, name, metric) in v) news = news " " v["new", r, name, metric]
        if (("old", r, name, metric) in v && ("new", r, name, metric) in v && v["old", r, name, metric] != 0) {
          x = v["new", r, name, metric] / v["old", r, name, metric]
          ratios = ratios " " x
          if (lo == "" || x < lo) lo = x
          if (hi == "" || x > hi) hi = x
        }
      }
      range = lo == "" ? "-" : sprintf("%.3f-%.3f", lo, hi)
      f = family(name)
      printed = 0
      for (p = 1; p <= npeers[f]; p++) {
        pname = peer[f, p] variant(name)
        if (!((pname, metric) in seen)) continue
        printf "%03d\t%s\t%02d\t%-78s %-26s %10s %10s %8s %-12s %9s %9s  %s\n", groupRank[groupOf[name]], name,
          metricRank[groupOf[name], metric], name, metric, fmt(median(olds)), fmt(median(news)),
          ratio(median(ratios)), range, ratio(peer_ratio("old", name, pname, metric)),
          ratio(peer_ratio("new", name, pname, metric)), peer[f, p]
        printed = 1
      }
      if (!printed)
        printf "%03d\t%s\t%02d\t%-78s %-26s %10s %10s %8s %-12s %9s %9s  %s\n", groupRank[groupOf[name]], name,
          metricRank[groupOf[name], metric], name, metric, fmt(median(olds)), fmt(median(news)),
          ratio(median(ratios)), range, "-", "-", "-"
    }
  }' | sort -s -t"$(printf '\t')" -k1,1 -k2,2V -k3,3 | cut -f4- >"$work/table"
printf '%-78s %-26s %10s %10s %8s %-12s %9s %9s  %s\n' case metric old new new/old range old/peer new/peer peer
printf '%s\n' "$(printf '%.0s-' {1..170})"
cat "$work/table"
if [ -s "$skipped" ]; then
  echo
  echo "not measured (side repetition group|case|reason):"
  sort -u "$skipped"
fi
