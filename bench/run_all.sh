#!/usr/bin/env bash
# Runs every benchmark program, each pinned to as many cores as it keeps threads busy, and prints one
# table of ratios, each against its named peer. bench/README.md says what each ratio means.
#
#   bench/run_all.sh [build-dir]          (default: build)
#
# Environment:
#   QOX_BENCH_CPUS   cores to pin to, e.g. "8-14" or "3,5,7" (default: every core but core 0); a
#                    program that needs more cores than listed is skipped
#   QOX_BENCH_REPS   repetitions of every timed benchmark (default: 5)
#   QOX_BENCH_ONLY   run only the programs whose names match this extended regular expression
#   QOX_BENCH_RESULTS  keep the measured figures in this file (one line per figure), and the cases
#                    skipped beside it (<file>.skipped)
#   QOX_BENCH_FROM   print the table from such a file instead of running anything
#   QOX_BENCH_LOCK   a lock file that every timed program run holds (flock), so that benchmarks of
#                    others sharing the machine never time at the same moment; unset: no lock
#
# A row whose case did not run says so in the table, with the reason (not built, too few cores).
#
# Timed ratios are medians, with the range of the paired repetitions: repetitions are interleaved
# (Google Benchmark's random interleaving inside one program; programs run alternately when two
# programs are compared), and repetition i of one side is divided by repetition i of its peer.
# Instruction counts come from callgrind and repeat exactly: they have no range.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build}
[ -d "$build/bench" ] || build="$here/../$build"
bench_dir=$(cd "$build/bench" && pwd)
reps=${QOX_BENCH_REPS:-5}
only=${QOX_BENCH_ONLY:-.}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
results=${QOX_BENCH_RESULTS:-$work/results}  # lines: run name metric value kind
from=${QOX_BENCH_FROM:-}
[ -n "$from" ] || : >"$results"

# ---- the ratios: run | subject | peer | metric | aim | what it compares -------------------------
# A subject or peer is a benchmark name, or a family (the name up to its first "/"), which then
# matches each of its variants against the peer's variant with the same suffix. Metrics: time (real
# time per iteration, ns), instructions (callgrind), or a counter's name.
read -r -d '' RATIOS <<'EOF' || true
errorlog-sync|BM_ErrorLogSync|BM_SpdlogSyncFlushEachLine|time|<= 1.0|error log, a flushed line: qox64 direct vs spdlog flushing every line
errorlog-sync|BM_ErrorLogSync|BM_SpdlogSyncBuffered|time||error log, a line: qox64 direct (flushed) vs spdlog buffered (its default)
errorlog-async|BM_ErrorLogAsync|BM_SpdlogAsync|time|<= 1.5|error log, the caller's cost: qox64 asynchronous vs spdlog asynchronous (both queues bounded alike, 1 MiB of lines)
errorlog-async|BM_ErrorLogAsync|BM_SpdlogAsync|cpu_per_line_all_threads|<= 1.5|error log, CPU of all threads per line (writer included): asynchronous, qox64 vs spdlog (both queues bounded alike, 1 MiB of lines)
rtman|GetQuery|untraced:GetQuery|time|<= 1.3|traced vs untraced exported call, lightest carrier (IStatement::GetQuery)
rtman|GetQuery|untraced:GetQuery|instructions||traced vs untraced exported call, lightest carrier (IStatement::GetQuery)
rtman|GetColumnValueInteger|untraced:GetColumnValueInteger|time||traced vs untraced exported call, per-row getter (IStatement::GetColumnValueInteger)
rtman|GetColumnValueInteger|untraced:GetColumnValueInteger|instructions||traced vs untraced exported call, per-row getter (IStatement::GetColumnValueInteger)
rtman|trace:GetQuery|bare:ThreadLocalArray|time||cost of one trace (traced less untraced GetQuery) vs a bare thread-local array push and pop
exceptions|QoxCreateRelease/frames:5|QoxCreateRelease/frames:0|time||exception create + release: 5 frames traced vs none (the trace copy)
exceptions|QoxNestedThrowCatch|PocoNestedThrowCatch|time||exception with an inner one, thrown and caught: qox64 vs Poco::Exception nested
exceptions|QoxThrowCatch|StdRuntimeErrorThrowCatch|time|<= 1.2|exception thrown and caught: qox64 (5 frames) vs std::runtime_error
exceptions|QoxThrowCatch|StdRuntimeErrorThrowCatch|allocs_per_exception|<= 2|exception thrown and caught, allocations: qox64 (5 frames) vs std::runtime_error (one)
exceptions|QoxCreateRelease/frames:5|StdRuntimeErrorCreateDestroy|time||exception created and released, not thrown: qox64 (5 frames) vs std::runtime_error created and destroyed
exceptions|QoxCreateRelease/frames:0|StdRuntimeErrorCreateDestroy|time||exception created and released, not thrown: qox64 (no frames) vs std::runtime_error created and destroyed
rdbms|BM_Qox|BM_RawC|time|<= 1.05|SQLite, 100,000 rows in and out: qox64 by name vs the raw C API with indices resolved once
rdbms|BM_Qox|BM_RawCByName|time|<= 1.02|SQLite, 100,000 rows in and out: qox64 vs the raw C API by name
rdbms|BM_Qox|BM_SQLiteCpp|time|<= 1.0|SQLite, 100,000 rows in and out: qox64 vs SQLiteCpp
rdbms|BM_SQLiteCpp|BM_RawCByName|time||SQLite, 100,000 rows in and out: SQLiteCpp vs the raw C API by name
rdbms|BM_RawCByName|BM_RawC|time||SQLite, 100,000 rows in and out: raw C API by name vs indices resolved once
rdbms|qox|raw|instructions|<= 1.05|SQLite, 100,000 rows in and out: qox64 by name vs the raw C API with indices resolved once
rdbms|qox|raw-by-name|instructions|<= 1.02|SQLite, 100,000 rows in and out: qox64 vs the raw C API by name
rdbms|qox|sqlitecpp|instructions|<= 1.0|SQLite, 100,000 rows in and out: qox64 vs SQLiteCpp
gc|BM_SmartPtr_CopyAssignDestroy|BM_SharedPtr_CopyAssignDestroy|time||smart pointer copy + assign + destroy, the client's side alone: qox64 vs std::shared_ptr
gc|BM_SmartPtr_CopyAssignDestroyApplied/iterations:1/repeats:5/manual_time|BM_SharedPtr_CopyAssignDestroy/iterations:300000/repeats:5|ns_per_op||the same on two objects, timed until the collector has applied every message: qox64 vs std::shared_ptr
gc|BM_Steady_Collector/1000000/iterations:1/manual_time/threads:1|BM_Steady_SharedPtr/1000000/iterations:1/manual_time/threads:1|ns_per_op|<= 3|steady loop over 10^6 live objects, 1 client thread, until applied: qox64 vs std::shared_ptr
gc|BM_Steady_Collector/1000000/iterations:1/manual_time/threads:4|BM_Steady_SharedPtr/1000000/iterations:1/manual_time/threads:4|ns_per_op|<= 4|steady loop over 10^6 live objects, 4 client threads, until applied: qox64 vs std::shared_ptr
gc|BM_Steady_Collector|BM_Steady_SharedPtr|ns_per_op||steady loop (copy a random node, re-point a link, drop the copy), until applied: qox64 vs std::shared_ptr
gc|BM_Push_Collector|BM_Push_BareQueue|time||one registration message: the collector vs a bare queue push
gc|BM_Push_Collector|BM_Push_ThreadLocalLog|time||one registration message: the collector vs an append to a thread-local log
gc|push|append|instructions||one registration message, the client's instructions: the collector vs an append to a thread-local log
gc|copy-assign-destroy|shared-copy-assign-destroy|instructions||smart pointer copy + assign + destroy, the client's instructions: qox64 vs std::shared_ptr
gc|BM_Scaling_Collector|BM_Scaling_BareQueue|time||N producers' messages until consumed: the collector vs a bare queue
gc|BM_Scaling_Collector|BM_Scaling_MutexDeque|time||N producers' messages until consumed: the collector vs a mutex-protected deque
gc|BM_Scaling_Collector|BM_Scaling_BoostLockfree|time||N producers' messages until consumed: the collector vs boost::lockfree::queue
gc|BM_Reclaim_Collector|BM_Reclaim_Boehm|time||reclaiming a cyclic graph of one million nodes (clusters): qox64 vs Boehm
gc|BM_Reclaim_Collector|BM_Reclaim_BoehmFinalizers|time|<= 1.0|the same vs Boehm with one finalizer per node (like for like: qox64 runs a destructor per node)
gc|BM_List_Collector|BM_List_Boehm|time||long chains and lists dropped: qox64 vs Boehm
gc|BM_List_Collector|BM_List_BoehmFinalizers|time|<= 1.0|long chains and lists dropped: qox64 vs Boehm with one finalizer per node
gc-classic|BM_GCBench_Collector|BM_GCBench_BoehmFinalizers|time|<= 1.0|GCBench until every node is freed: qox64 vs Boehm with one finalizer per node
gc-classic|BM_GCBench_Collector|BM_GCBench_SharedPtr|time|<= 10|GCBench until every node is freed: qox64 vs std::shared_ptr
gc-classic|BM_GCBench_Collector|BM_GCBench_SharedPtr|peak_MiB|<= 2|GCBench, peak resident memory: qox64 vs std::shared_ptr
gc-classic|BM_GCBench_Collector|BM_GCBench_BoehmFinalizers|peak_MiB||GCBench, peak resident memory: qox64 vs Boehm with one finalizer per node
gc-classic|BM_BinaryTrees_Collector|BM_BinaryTrees_BoehmFinalizers|time|<= 1.0|binary-trees until every node is freed: qox64 vs Boehm with one finalizer per node
gc-classic|BM_BinaryTrees_Collector|BM_BinaryTrees_SharedPtr|time|<= 10|binary-trees until every node is freed: qox64 vs std::shared_ptr
gc-classic|BM_BinaryTrees_Collector|BM_BinaryTrees_SharedPtr|peak_MiB|<= 2|binary-trees, peak resident memory: qox64 vs std::shared_ptr
gc-classic|BM_BinaryTrees_Collector|BM_BinaryTrees_BoehmFinalizers|peak_MiB||binary-trees, peak resident memory: qox64 vs Boehm with one finalizer per node
gc-tables|MemoryTables|PlainModel|time||collector tables vs a plain std-container model, same messages
opencl|BM_Launch_Qox|BM_Launch_RawC|time|<= 1.02|OpenCL, a kernel launch and a finish: qox64 vs the raw C API
opencl|BM_Launch_Qox|BM_Launch_Cpp|time||OpenCL, a kernel launch and a finish: qox64 vs the Khronos C++ bindings
opencl|BM_RoundTrip_Qox|BM_RoundTrip_RawC|time|<= 1.02|OpenCL, a 1 MiB round trip: qox64 vs the raw C API
opencl|BM_RoundTrip_Qox|BM_RoundTrip_Cpp|time||OpenCL, a 1 MiB round trip: qox64 vs the Khronos C++ bindings
opencl-tracker|BM_TrackerCompletion/foreignThread:0/manual_time|BM_CompletionBaseline/registration:0/manual_time|time||OpenCL command tracker, completions on a started thread vs empty notifications
opencl-tracker|BM_TrackerCompletion/foreignThread:1/manual_time|BM_CompletionBaseline/registration:1/manual_time|time||OpenCL command tracker, completions on foreign threads vs registering empty notifications
first-generation|BM_WorkThread_CreateStartWait|BM_StdThread_CreateJoin_WithRegistration|time||first generation, a work thread's life vs std::thread with the same registration
first-generation|BM_WorkThread_CreateStartWait|BM_StdThread_CreateJoin|time||first generation, a work thread's life vs a bare std::thread
first-generation|BM_WorkThread_SuspendResume|BM_SemaphorePingPong|time||first generation, suspend + resume of a work thread vs a semaphore ping-pong
first-generation|BM_Build_FirstGeneration|BM_Build_CurrentGeneration|time||first generation collector, building a cyclic graph of 10^5 nodes vs qox64's collector
first-generation|BM_Build_FirstGeneration|BM_Build_Boehm|time||first generation collector, building a cyclic graph of 10^5 nodes vs Boehm
first-generation|BM_Reclaim_FirstGeneration|BM_Reclaim_CurrentGeneration|time||first generation collector, reclaiming that graph vs qox64's collector
first-generation|BM_Reclaim_FirstGeneration|BM_Reclaim_Boehm|time||first generation collector, reclaiming that graph vs Boehm
first-generation|BM_Reclaim_FirstGeneration|BM_Reclaim_BoehmFinalizers|time||first generation collector, reclaiming that graph vs Boehm with one finalizer per node (like for like)
EOF

# ---- figures that are aims of their own, not ratios: run | name | metric | aim | what it is ------
# The name is a benchmark or a family, as above; the table shows each variant's median.
read -r -d '' FIGURES <<'EOF' || true
gc|push|instructions|<= 25|one registration message, the client's instructions (callgrind, main thread)
gc|BM_Push_Collector|time|<= 3|one registration message, the client's time (ns)
gc|BM_Steady_Collector|fence_lag_ms_max|<= 50|steady loop, the largest fence lag (ms) over the run
gc|BM_Steady_Collector|rss_growth_MiB|<= 64|steady loop, the growth of the resident set (MiB) over the run
gc|BM_Steady_SharedPtr|rss_growth_MiB||steady loop with std::shared_ptr, the growth of the resident set (MiB)
gc|BM_Steady_Collector|heap_growth_MiB|<= 64|steady loop, the growth of the bytes in use from malloc (MiB) over the run
gc|BM_Steady_SharedPtr|heap_growth_MiB||steady loop with std::shared_ptr, the growth of the bytes in use from malloc (MiB)
EOF

# ---- running --------------------------------------------------------------------------------------

. "$here/bench_common.sh"  # expand_cpus, cpus, pin, cores_up_to, json_to_results

have() {  # have <program>: built?
  [ -x "$bench_dir/$1" ]
}

skipped="$results.skipped"  # lines: run|case (empty: the whole run)|reason
[ -n "$from" ] || : >"$skipped"
if [ -n "$from" ]; then
  results=$from
  skipped="$from.skipped"
  only='^$'
fi
skip() {  # skip <run> <reason> [case]
  echo "run_all: skipped $1${3:+ $3}: $2" >&2
  echo "$1|${3:-}|$2" >>"$skipped"
}

# Cases a program did not register, from its "run_all-skip: <case>: <reason>" lines.
note_program_skips() {  # note_program_skips <run> <log file>
  local name reason
  sed -n 's/^run_all-skip: \([^:]*\): \(.*\)$/\1|\2/p' "$2" | while IFS='|' read -r name reason; do
    skip "$1" "$reason" "$name"
  done
}

runs_wanted() {
  [[ $1 =~ $only ]]
}

# One program, pinned, repetitions interleaved.
run_timed() {  # run_timed <run> <cores> <program> [args...]
  local run=$1 cores=$2 program=$3
  shift 3
  if ! have "$program"; then skip "$run" "$program is not built"; return; fi
  if [ "$cores" -gt ${#cpus[@]} ]; then skip "$run" "needs $cores cores, ${#cpus[@]} listed"; return; fi
  echo "run_all: $run ($program $*, $cores core(s))" >&2
  pin "$cores" "$bench_dir/$program" "$@" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_format=json >"$work/$run.json" 2>"$work/$run.log" ||
    { cat "$work/$run.log" >&2; skip "$run" "$program failed"; return; }
  note_program_skips "$run" "$work/$run.log"
  json_to_results "$run" "$work/$run.json"
}

# One program whose every case runs in a fresh process, cases alternating within each repetition, so
# that a per-process figure (the peak resident set) belongs to its case alone.
run_fresh_per_case() {  # run_fresh_per_case <run> <cores> <program>
  local run=$1 cores=$2 program=$3 name i cases
  if ! have "$program"; then skip "$run" "$program is not built"; return; fi
  echo "run_all: $run ($program, each case in a fresh process, $cores core(s))" >&2
  cases=$(pin "$cores" "$bench_dir/$program" --benchmark_list_tests=true 2>"$work/$run.log") ||
    { cat "$work/$run.log" >&2; skip "$run" "$program failed"; return; }
  note_program_skips "$run" "$work/$run.log"
  for ((i = 0; i < reps; i++)); do
    for name in $cases; do
      pin "$cores" "$bench_dir/$program" --benchmark_filter="^${name}\$" --benchmark_format=json \
        >"$work/$run.json" 2>"$work/$run.log" ||
        { cat "$work/$run.log" >&2; skip "$run" "$program failed" "$name"; continue; }
      json_to_results "$run" "$work/$run.json"
    done
  done
}

instructions() {  # instructions <run> <name> <divisor> <command...>: callgrind's collected count
  local run=$1 name=$2 divisor=$3
  shift 3
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>"$work/cg.log" ||
    { cat "$work/cg.log" >&2; return 1; }
  awk -v run="$run" -v name="$name" -v d="$divisor" '/^summary:/ { print run, name, "instructions", $2 / d, "exact" }' \
    "$work/cg.out" >>"$results"
}

# The same, for the main thread alone (a program whose other threads' work is not the case's).
instructions_main_thread() {  # instructions_main_thread <run> <name> <divisor> <command...>
  local run=$1 name=$2 divisor=$3
  shift 3
  rm -f "$work"/cg.out*
  valgrind --tool=callgrind --collect-atstart=no --separate-threads=yes --callgrind-out-file="$work/cg.out" "$@" \
    >/dev/null 2>"$work/cg.log" || { cat "$work/cg.log" >&2; return 1; }
  awk -v run="$run" -v name="$name" -v d="$divisor" '/^summary:/ { print run, name, "instructions", $2 / d, "exact" }' \
    "$work/cg.out-01" >>"$results"
}

command -v valgrind >/dev/null || echo "run_all: valgrind missing: no instruction counts" >&2

if runs_wanted errorlog; then
  run_timed errorlog-sync 1 errorlog_bench --log=sync
  run_timed errorlog-async 2 errorlog_bench --log=async
fi

if runs_wanted rtman; then
  if have rtman_bench && have rtman_bench_untraced; then
    echo "run_all: rtman (rtman_bench and rtman_bench_untraced alternately, 1 core)" >&2
    for ((i = 0; i < reps; i++)); do
      pin 1 "$bench_dir/rtman_bench" --benchmark_min_time=0.3 --benchmark_format=json >"$work/traced.json" 2>/dev/null
      json_to_results rtman "$work/traced.json"
      pin 1 "$bench_dir/rtman_bench_untraced" --benchmark_min_time=0.3 --benchmark_format=json >"$work/untraced.json" \
        2>/dev/null
      json_to_results rtman "$work/untraced.json" untraced:
    done
    # The trace's own cost, repetition by repetition, beside the bare array's.
    awk '$1 == "rtman" && $3 == "time" && ($2 == "GetQuery" || $2 == "untraced:GetQuery" || $2 == "ThreadLocalArray") {
           n[$2]++; v[$2, n[$2]] = $4 }
         END { for (i = 1; i <= n["GetQuery"]; i++) {
                 print "rtman", "trace:GetQuery", "time", v["GetQuery", i] - v["untraced:GetQuery", i], "rep"
                 print "rtman", "bare:ThreadLocalArray", "time", v["ThreadLocalArray", i], "rep" } }' "$results" >>"$results.tmp"
    cat "$results.tmp" >>"$results" && rm -f "$results.tmp"
    if command -v valgrind >/dev/null; then
      for carrier in GetQuery GetColumnValueInteger; do
        instructions rtman "$carrier" 1000000 "$bench_dir/rtman_bench" --instructions=$carrier
        instructions rtman "untraced:$carrier" 1000000 "$bench_dir/rtman_bench_untraced" --instructions=$carrier
      done
    fi
  else
    skip rtman "rtman_bench or rtman_bench_untraced is not built"
  fi
fi

if runs_wanted exceptions; then
  run_timed exceptions 1 exceptions_bench
fi

if runs_wanted rdbms; then
  run_timed rdbms 1 rdbms_bench
  if have rdbms_bench && command -v valgrind >/dev/null; then
    for contender in raw raw-by-name qox sqlitecpp; do
      instructions rdbms "$contender" 1 "$bench_dir/rdbms_bench" --once=$contender
    done
  fi
fi

# The collector's programs size their cases to the cores they are pinned to (a client thread each and
# one for the collector or consumer; cases that need more are left out and named in the table): up to
# 8 producers and a consumer for gc_bench, 4 client threads and the collector for gc_classic_bench.
if runs_wanted gc; then
  run_timed gc "$(cores_up_to 9)" gc_bench
  if have gc_bench && command -v valgrind >/dev/null; then
    for case in push append copy-assign-destroy shared-copy-assign-destroy; do
      instructions_main_thread gc "$case" 10000 "$bench_dir/gc_bench" --instructions=$case
    done
  fi
  run_timed gc-tables 1 gc_tables_bench
  run_fresh_per_case gc-classic "$(cores_up_to 5)" gc_classic_bench
fi
# PoCL's thread count fixed: the main thread and PoCL's two threads have a core each.
if runs_wanted opencl; then
  POCL_MAX_PTHREAD_COUNT=2 run_timed opencl 3 opencl_bench
  POCL_MAX_PTHREAD_COUNT=2 run_timed opencl-tracker 3 opencl_tracker_bench
fi
# The collector thread or the spinning work thread has a core of its own.
if runs_wanted first-generation; then
  run_timed first-generation 2 first_generation_bench
fi

# ---- the table ------------------------------------------------------------------------------------

echo
printf '%-100s %8s %-13s %-8s %s\n' "ratio (subject / peer; below 1: the subject is faster or smaller)" median range aim metric
printf '%s\n' "$(printf '%.0s-' {1..150})"
# The cases of a row that did not run, and why: a whole run that was skipped when nothing of the row
# ran, and each case a program left out whose family and variant the row covers.
print_skips() {  # print_skips <run> <subject> <meaning> <metric> <rows printed>
  local run case reason family rest
  while IFS='|' read -r run case reason; do
    [ "$run" = "$1" ] || continue
    if [ -z "$case" ]; then
      [ -n "$5" ] || printf '%-100s %8s %-13s %-8s %s\n' "$3" skipped "" "" "$4: $reason"
      continue
    fi
    family=${case%%/*}
    rest=${case#"$family"}
    # shellcheck disable=SC2053  # the family is a pattern
    [[ ${2%%/*} == $family ]] || continue
    [[ $2 != */* || $2 == *${rest#/}* ]] || continue
    printf '%-100s %8s %-13s %-8s %s\n' "$3 [${case}]" skipped "" "" "$4: $reason"
  done <"$skipped"
}

while IFS='|' read -r run subject peer metric aim meaning; do
  [ -n "$run" ] || continue
  rows=$(awk -v run="$run" -v subject="$subject" -v peer="$peer" -v metric="$metric" -v aim="$aim" -v meaning="$meaning" '
    function median(list, n,   i, j, t, a) {
      split(list, a, " "); n = 0; for (i in a) n++
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    # The variant of a name: what follows the family, or "" for the family itself.
    function variant(name, family) {
      if (name == family) return "="
      if (index(name, family "/") == 1) return substr(name, length(family) + 1)
      return ""
    }
    $1 == run && $3 == metric {
      v = variant($2, subject)
      if (v != "") { s[v] = s[v] " " $4; sn[v]++; sv[v, sn[v]] = $4; kind[v] = $5 }
      v = variant($2, peer)
      if (v != "") { p[v] = p[v] " " $4; pn[v]++; pv[v, pn[v]] = $4 }
    }
    END {
      for (v in s) {
        if (!(v in p)) continue
        pm = median(p[v]); if (pm == 0) continue
        ratio = median(s[v]) / pm
        range = "-"
        if (kind[v] == "rep" && sn[v] == pn[v] && sn[v] > 1) {
          lo = 1e300; hi = -1e300
          for (i = 1; i <= sn[v]; i++) { if (pv[v, i] == 0) continue; r = sv[v, i] / pv[v, i]; if (r < lo) lo = r; if (r > hi) hi = r }
          range = sprintf("%.2f-%.2f", lo, hi)
        }
        label = meaning (v == "=" ? "" : " [" substr(v, 2) "]")
        printf "%-100s %8.3f %-13s %-8s %s\n", label, ratio, range, aim, metric
      }
    }' "$results" | sort)
  [ -z "$rows" ] || echo "$rows"
  print_skips "$run" "$subject" "$meaning" "$metric" "$rows"
done <<<"$RATIOS"

echo
printf '%-100s %8s %-13s %-8s %s\n' "figure (its own unit)" median range aim metric
printf '%s\n' "$(printf '%.0s-' {1..150})"
while IFS='|' read -r run name metric aim meaning; do
  [ -n "$run" ] || continue
  rows=$(awk -v run="$run" -v name="$name" -v metric="$metric" -v aim="$aim" -v meaning="$meaning" '
    function median(list, n,   i, j, t, a) {
      split(list, a, " "); n = 0; for (i in a) n++
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $1 == run && $3 == metric && ($2 == name || index($2, name "/") == 1) {
      v = $2 == name ? "" : substr($2, length(name) + 2)
      values[v] = values[v] " " $4
      if (!(v in lo) || $4 + 0 < lo[v]) lo[v] = $4 + 0
      if (!(v in hi) || $4 + 0 > hi[v]) hi[v] = $4 + 0
    }
    END {
      for (v in values) {
        label = meaning (v == "" ? "" : " [" v "]")
        printf "%-100s %8.3f %-13s %-8s %s\n", label, median(values[v]), sprintf("%.2f-%.2f", lo[v], hi[v]), aim, metric
      }
    }' "$results" | sort)
  [ -z "$rows" ] || echo "$rows"
  print_skips "$run" "$name" "$meaning" "$metric" "$rows"
done <<<"$FIGURES"
