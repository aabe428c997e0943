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
#   QOX_ARCH        i386: build the 32-bit libqox.so and libVorbind.so instead (default build
#                   directory build-i386). Only this setting adds the i386 architecture to dpkg.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:-build}
arch=${QOX_ARCH:-}
case "$arch" in
  ''|amd64|x86_64) arch= ;;
  i386) ;;
  *) echo "setup: QOX_ARCH must be i386 (or empty for the 64-bit build)" >&2; exit 2 ;;
esac
build_dir=${QOX_BUILD_DIR:-build${arch:+-$arch}}
build_type=${QOX_BUILD_TYPE:-Release}
jobs=${QOX_JOBS:-$(nproc 2>/dev/null || echo 2)}

packages=(
  build-essential cmake pkg-config dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librapidxml-dev libpoco-dev libxml2-dev
  libsqlite3-0 libsqlite3-dev libsqlitecpp-dev
  opencl-headers opencl-clhpp-headers ocl-icd-opencl-dev pocl-opencl-icd
  libgtk-3-dev libx11-dev xvfb xauth xdotool xclip
  libgc-dev libboost-dev libconcurrentqueue-dev libspdlog-dev
  valgrind clang-format
  clang-15
)
# The 32-bit build: the compiler's -m32 libraries and the i386 run time of each dependency. Poco's
# i386 development package cannot sit beside the 64-bit one, so the 64-bit headers serve and the
# i386 library is linked by its path; GoogleTest is built from the sources in /usr/src/googletest.
# vorbind-dialog stays a 64-bit program (GTK is taken from the 64-bit packages above). X11 serves
# the dialog tests, Google Benchmark the benchmarks (QOX_CMAKE_ARGS=-DQOX_BUILD_BENCHMARKS=ON).
# pocl-opencl-icd:i386 cannot be installed: it needs clang-15:i386, which conflicts with the
# clang-15 that the 64-bit PoCL needs; so the 32-bit OpenCL loader finds no platform here.
if [ "$arch" = i386 ]; then
  packages+=(
    g++-multilib googletest
    libpocofoundation80:i386 libsqlite3-0:i386 ocl-icd-libopencl1:i386
    libx11-6:i386 libbenchmark1debian:i386
  )
fi

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if [ "$arch" = i386 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386
    fi
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "setup: these Debian packages are missing; install them with:"
    [ "$arch" = i386 ] && echo "  sudo dpkg --add-architecture i386 && sudo apt-get update"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

build() {
  local toolchain=()
  [ "$arch" = i386 ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/i386-linux-gnu.cmake")
  cmake -S "$here" -B "$here/$build_dir" -DCMAKE_BUILD_TYPE="$build_type" "${toolchain[@]}" \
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
    # The first generation is a 64-bit library only.
    [ -n "$arch" ] || "$here/$build_dir/examples/qox_first_generation_demo"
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
