#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the two configuration loaders with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a fixed time on a corpus seeded from the documented
# example, the demo's configuration, the files under fuzz/seeds/ and a deeply nested document.
#
#   fuzz/run.sh [seconds per harness]        (default 60)
#
# Environment:
#   QOX_FUZZ_CC, QOX_FUZZ_CXX   the compilers (default clang-15, clang++-15: clang 14 cannot compile
#                               libstdc++ 12's std::source_location)
#   QOX_FUZZ_BUILD_DIR          build directory (default build-fuzz); the corpus grows in its corpus/
#   QOX_FUZZ_WORKERS            parallel fuzzing processes per harness (default 1)
#   QOX_JOBS                    parallel build jobs (default: the number of cores)
# A crash, leak or sanitizer report stops the run with a non-zero status and leaves the input that
# caused it in <build dir>/artifacts/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
cc=${QOX_FUZZ_CC:-clang-15}
cxx=${QOX_FUZZ_CXX:-clang++-15}
build_dir=${QOX_FUZZ_BUILD_DIR:-$here/build-fuzz}
workers=${QOX_FUZZ_WORKERS:-1}
jobs=${QOX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Big enough for a document nested 60,000 deep (about 420 KB), which overflowed a recursive parser.
max_len=524288

cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQOX_SANITIZE=address,undefined -DQOX_BUILD_FUZZERS=ON \
  -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCHMARKS=OFF -DQOX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz_configuration fuzz_first_generation_configuration

deep() {  # deep <file> <element name> <depth>
  { printf "<$2>%.0s" $(seq "$3"); printf "</$2>%.0s" $(seq "$3"); } >"$1"
}

# seed <harness>: fills the harness's corpus with the seeds (existing findings stay).
seed() {
  local corpus=$build_dir/corpus/$1
  mkdir -p "$corpus"
  cp "$here/fuzz/seeds/$1"/* "$corpus/"
  deep "$corpus/deep.xml" a 60000
}

seed configuration
# The documented example and the demo's file.
sed -n '/^```xml$/,/^```$/{/^```/d;p}' "$here/docs/configuration.md" >"$build_dir/corpus/configuration/documented.xml"
sed 's|@QOX_DEMO_LOG_PATH@|errors.log|' "$here/examples/qox_demo.qox.config.in" \
  >"$build_dir/corpus/configuration/demo.xml"
seed first_generation
sed -n '/^\/\/   <root>$/,/^\/\/   <\/root>$/{s|^//   ||;p}' "$here/first_generation/dll_management.h" \
  >"$build_dir/corpus/first_generation/documented.xml"

mkdir -p "$build_dir/artifacts"
run() {  # run <harness> <corpus name>
  echo "== fuzzing $1 for ${seconds}s"
  local options=(-max_len="$max_len" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
    -dict="$here/fuzz/xml.dict" -artifact_prefix="$build_dir/artifacts/$1-" -print_final_stats=1)
  if [ "$workers" -gt 1 ]; then
    options+=(-fork="$workers")
  fi
  # detect_leaks: a loader that drops what it allocated on a failure path fails the run.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    "$build_dir/fuzz/$1" "${options[@]}" "$build_dir/corpus/$2"
}
run fuzz_configuration configuration
run fuzz_first_generation_configuration first_generation
