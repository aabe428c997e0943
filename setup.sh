#!/usr/bin/env bash
# Sets up, builds and runs qox on Debian 12.
#
#   ./setup.sh demo     install what is missing, build, run the demo clients
#   ./setup.sh test     install what is missing, build, run every test
#   ./setup.sh build    install what is missing, build
#
# Environment:
#   QOX_BUILD_DIR   build directory (default: build)
#   QOX_BUILD_TYPE  CMake build type (default: Release)
#   QOX_SANITIZE    sanitizers to build with, e.g. address,undefined or thread
#   QOX_CTEST_ARGS  extra arguments for ctest (e.g. "-L concurrency")
#   QOX_JOBS        parallel build and test jobs (default: the number of cores)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:-build}
build_dir=${QOX_BUILD_DIR:-build}
build_type=${QOX_BUILD_TYPE:-Release}
jobs=${QOX_JOBS:-$(nproc 2>/dev/null || echo 2)}

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  librapidxml-dev libpoco-dev libxml2-dev
  libsqlite3-0 libsqlite3-dev libsqlitecpp-dev
  opencl-headers opencl-clhpp-headers ocl-icd-opencl-dev pocl-opencl-icd
  libgtk-3-dev libx11-dev xvfb xauth xdotool xclip
  libgc-dev libboost-dev libconcurrentqueue-dev libspdlog-dev
  valgrind
  clang-15
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "setup: these Debian packages are missing; install them with:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

build() {
  cmake -S "$here" -B "$here/$build_dir" -DCMAKE_BUILD_TYPE="$build_type" \
    -DQOX_SANITIZE="${QOX_SANITIZE:-}" ${QOX_CMAKE_ARGS:-}
  cmake --build "$here/$build_dir" -j "$jobs"
}

# The dialog tests and the demo's dialog need a display; without one, a private Xvfb stands in.
with_display() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
  else
    "$@"
  fi
}

case "$mode" in
  build)
    install_missing
    build
    ;;
  demo)
    install_missing
    build
    "$here/$build_dir/examples/qox_demo"
    "$here/$build_dir/examples/qox_first_generation_demo"
    ;;
  test)
    install_missing
    build
    # shellcheck disable=SC2086
    with_display ctest --test-dir "$here/$build_dir" --output-on-failure --no-tests=error -j "$jobs" ${QOX_CTEST_ARGS:-}
    ;;
  *)
    echo "usage: $0 demo|test|build" >&2
    exit 2
    ;;
esac
