# Shared by run_all.sh and compare_builds.sh (sourced, not run): the cores a benchmark is pinned to,
# the lock it holds, and Google Benchmark's JSON turned into result lines, so that both scripts time
# a program alike.
#
# pin and cores_up_to read QOX_BENCH_CPUS and QOX_BENCH_LOCK; json_to_results appends to $results and
# notes failed cases in $skipped, which the sourcing script sets.

expand_cpus() {  # "1-3,7" -> "1 2 3 7"
  local part out=()
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
cpus=($(expand_cpus "${QOX_BENCH_CPUS:-1-$(($(nproc) - 1))}"))
[ ${#cpus[@]} -gt 0 ] || cpus=(0)

pin() {  # pin <cores> <command...>: the first <cores> cores of the list, holding QOX_BENCH_LOCK
  local n=$1
  shift
  local list
  list=$(echo "${cpus[@]:0:$n}" | tr ' ' ',')
  if [ -n "${QOX_BENCH_LOCK:-}" ]; then
    flock "$QOX_BENCH_LOCK" taskset -c "$list" "$@"
  else
    taskset -c "$list" "$@"
  fi
}

cores_up_to() {  # cores_up_to <n>: n, or all the listed cores when fewer are listed
  echo $(($1 < ${#cpus[@]} ? $1 : ${#cpus[@]}))
}

# Google Benchmark JSON -> results lines; the names are prefixed with $3 when given. (JSON rather than
# CSV: the CSV reporter refuses runs whose counters differ.)
json_to_results() {  # json_to_results <run> <json file> [prefix]
  awk -v run="$1" -v prefix="${3:-}" -v skipped="$skipped" '
    function flush(   f, base, line, k) {
      if (inside && error == "true" && !(runName in failed)) {
        failed[runName] = 1
        print run "|" prefix runName "|failed: " errorMessage >>skipped
      }
      if (!inside || error == "true") return
      f = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1
      if (type == "aggregate" && aggregate != "median") return
      base = runName
      line = run " " prefix base " time " realTime * f
      for (k in counter) line = line "\n" run " " prefix base " " k " " counter[k]
      # The repetitions when there are any; the median of a program that reports aggregates only.
      if (type == "aggregate") median[base] = line
      else reps[base] = (count[base]++ ? reps[base] "\n" : "") line
    }
    /"benchmarks": \[/ { list = 1; next }
    !list { next }
    /^    \{/ { inside = 1; delete counter; error = ""; type = ""; aggregate = ""; next }
    /^    \}/ { flush(); inside = 0; next }
    inside {
      line = $0; sub(/^ *"/, "", line); key = line; sub(/".*/, "", key)
      value = line; sub(/^[^"]*": */, "", value); sub(/,$/, "", value); gsub(/"/, "", value)
      if (key == "run_name") runName = value
      else if (key == "run_type") type = value
      else if (key == "aggregate_name") aggregate = value
      else if (key == "real_time") realTime = value
      else if (key == "time_unit") unit = value
      else if (key == "error_occurred") error = value
      else if (key == "error_message") errorMessage = value
      else if (key !~ /^(name|family_index|per_family_instance_index|repetitions|repetition_index|threads|iterations|cpu_time|aggregate_unit|items_per_second|bytes_per_second|label|error_message)$/ &&
               value ~ /^-?[0-9.eE+-]+$/) counter[key] = value
    }
    END {
      for (b in reps) { n = split(reps[b], lines, "\n"); for (i = 1; i <= n; i++) print lines[i], "rep" }
      for (b in median) if (!(b in reps)) { n = split(median[b], lines, "\n"); for (i = 1; i <= n; i++) print lines[i], "median" }
    }' "$2" >>"$results"
}
