#!/usr/bin/env bash
# The one test command: installs what is missing, then configures, builds and runs every test
# in three builds (normal, AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer),
# and runs the decoder and linked-pair fuzzers for a bounded time under AddressSanitizer.
# Any failing test or sanitizer report fails the run. BCSP_JOBS limits build and test
# parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# btvirt for the end-to-end tests against BlueZ's virtual controllers (skipped without it).
bash "${BCSP_BTVIRT_SH:-../shared/tools/btvirt.sh}" >/dev/null || echo "btvirt unavailable; its tests will be skipped"

# A whole run's build trees take about 6 GB.
avail_mb=$(df -Pm . | awk 'NR == 2 { print $4 }')
if ((avail_mb < 7000)); then
  echo "test.sh: warning: ${avail_mb} MB free here; a whole run's build trees take about 6 GB" >&2
fi
JOBS=${BCSP_JOBS:-$(nproc)}
FUZZ_SECONDS=${BCSP_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# configure DIR ARGS...: cmake -S . -B DIR ARGS, quietly. CMake meets a full disk by writing no
# build.ninja and still exiting 0, which would surface only as ninja's "loading 'build.ninja'"
# error: say what happened instead.
configure() {
  local dir=$1; shift
  cmake -S . -B "${dir}" "$@" >/dev/null
  if [[ ! -s ${dir}/build.ninja ]]; then
    echo "test.sh: configuring ${dir} wrote no build.ninja; is the disk full?" \
      "$(df -h --output=avail,target "${dir}" | tail -1 | xargs) free" >&2
    exit 1
  fi
}

build_and_test() {
  local dir=$1; shift
  echo "=== ${dir} ==="
  configure "build/${dir}" -G Ninja "$@"
  cmake --build "build/${dir}" -j"${JOBS}"
  (cd "build/${dir}" && ctest -j"${JOBS}" --output-on-failure --timeout 300)
}

build_and_test normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DBCSP_SANITIZE=address,undefined -DBCSP_BUILD_BENCH=OFF
build_and_test tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBCSP_SANITIZE=thread -DBCSP_BUILD_BENCH=OFF

if [[ -f tests/fuzz/CMakeLists.txt ]]; then
  echo "=== fuzz (${FUZZ_SECONDS}s) ==="
  CC=clang CXX=clang++ configure build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBCSP_BUILD_FUZZ=ON -DBCSP_BUILD_TESTS=OFF -DBCSP_BUILD_BENCH=OFF
  cmake --build build/fuzz -j"${JOBS}" --target fuzz_decoder fuzz_link
  mkdir -p build/fuzz/corpus build/fuzz/corpus_link
  build/fuzz/tests/fuzz/fuzz_decoder -max_total_time="${FUZZ_SECONDS}" -print_final_stats=1 \
    build/fuzz/corpus
  # The linked pair: the system and the emulator on the sim line. Every committed seed (each
  # reaches link-up; the finding-* ones are regressions) is replayed five times, since the
  # system's own threads make a run vary; then fresh fuzzing from them for a bounded time
  # (BCSP_FUZZ_LINK_SECONDS, default 60; 0 leaves it out).
  for round in 1 2 3 4 5; do
    build/fuzz/tests/fuzz/fuzz_link -runs=0 -timeout=30 tests/fuzz/corpus/fuzz_link
  done
  FUZZ_LINK_SECONDS=${BCSP_FUZZ_LINK_SECONDS:-60}
  if [[ ${FUZZ_LINK_SECONDS} != 0 ]]; then
    echo "=== linked-pair fuzz (${FUZZ_LINK_SECONDS}s) ==="
    build/fuzz/tests/fuzz/fuzz_link -max_total_time="${FUZZ_LINK_SECONDS}" -timeout=30 \
      -print_final_stats=1 build/fuzz/corpus_link tests/fuzz/corpus/fuzz_link
  fi
fi
# ----- 32-bit targets -------------------------------------------------------------------------
# The original word size: i386 runs natively, armhf under qemu-user (ctest and the tests that
# start programs go through the toolchain's emulator). Under qemu the tests labelled tty_ioctl
# are left out: they need terminal ioctls or settings qemu-user does not translate (docs/DEVELOPING.md).
# BCSP_SKIP_32BIT=1 leaves both builds out.
build_32bit_targets() {
  local target
  for target in i386 armhf; do
    echo "=== ${target} ==="
    configure "build/${target}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/${target}.cmake" -DBCSP_BUILD_BENCH=OFF
    cmake --build "build/${target}" -j"${JOBS}"
    local exclude=()
    if [[ ${target} == armhf ]]; then exclude=(-LE tty_ioctl); fi
    (cd "build/${target}" && ctest -j"${JOBS}" --output-on-failure --timeout 300 "${exclude[@]}")
  done
}
if [[ ${BCSP_SKIP_32BIT:-0} != 1 ]]; then build_32bit_targets; fi
# ----- end of 32-bit targets -----------------------------------------------------------------

# ----- Windows targets ------------------------------------------------------------------------
# bcsp.dll, the sim suite, the Win32 backend's tests and the serial device on a COM port that
# Wine maps onto a pseudo-terminal (the controller emulator of build/normal on its other side),
# built with mingw-w64 and run under Wine through each build's wrapper (build/<target>/wine/run,
# its own prefix beside it). 64-bit always; 32-bit runs where wine32 is installed, and is
# otherwise built with its DLL's export table checked. One persistent wineserver per prefix
# serves the whole run, so no test process waits for a server to start. Windows need no X
# server: the prefixes take Wine's null display driver. Skipped with a message
# when mingw-w64 or Wine is missing (scripts/deps.sh installs them where it can).
# BCSP_SKIP_WINDOWS=1 leaves it out.
WINE_PREFIXES=()
stop_windows_services() {
  local prefix
  for prefix in "${WINE_PREFIXES[@]}"; do
    WINEPREFIX=${prefix} wineserver -k >/dev/null 2>&1 || true
  done
  WINE_PREFIXES=()
}
windows_target() {
  local target=$1 dir=build/$1
  echo "=== ${target} ==="
  configure "${dir}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/${target}.cmake" -DBCSP_BUILD_BENCH=OFF \
    -DBCSP_NATIVE_BUILD_DIR="${PWD}/build/normal"
  cmake --build "${dir}" -j"${JOBS}"
  # Where Wine cannot start the build's programs (32-bit ones without wine32) the configure
  # step registered only the tests that need no Wine: the DLL's tables and the header.
  if grep -q '^BCSP_TARGET_PROGRAMS_RUN:INTERNAL=OFF' "${dir}/CMakeCache.txt"; then
    echo "${target}: Wine cannot run its programs here (wine32 missing?): built, not run"
  else
    # The configure step's server may still be there: it goes first, as one already running
    # refuses to start another. The persistent one's first program starts Wine's services and
    # desktop, which it keeps: started here with no output, they hold no test's pipe open.
    local prefix=${PWD}/${dir}/wine/prefix
    WINEPREFIX=${prefix} wineserver -w
    # Quiet: Wine 8.0's server prints a dump of all its objects when it is stopped (-k).
    WINEPREFIX=${prefix} wineserver -p </dev/null >/dev/null 2>&1
    WINE_PREFIXES+=("${prefix}")
    "${dir}/wine/run" "${dir}/tests/win32/bcsp_wine_start.exe" </dev/null >/dev/null 2>&1
  fi
  # No test runs twice: a failure fails the run. The two ways a Wine process used to end
  # badly under parallel load are dealt with in the wrapper (cmake/toolchains/mingw_common.cmake):
  # the start with no output (exit code 1, about one start in 3,000: the loader's heap
  # randomised onto the shared user data) is cured by starting Wine without address
  # randomisation; the SIGKILL while a process ends (exit code 137, about
  # one in 1,000 for programs with threads still alive at exit, after their last output; rarer,
  # exit code 1) is taken as a pass only when the program's own gtest report says every test
  # passed. A test that printed a gtest failure fails at once.
  (cd "${dir}" && ctest -j"${JOBS}" --output-on-failure --timeout 300)
}
windows_targets() {
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    ! command -v x86_64-w64-mingw32-g++-win32 >/dev/null || ! command -v wine >/dev/null; then
    echo "=== Windows targets skipped: mingw-w64 (posix and win32) or Wine is not installed ==="
    return 0
  fi
  trap stop_windows_services EXIT
  windows_target mingw64
  windows_target mingw32
  stop_windows_services
  trap - EXIT
}
if [[ ${BCSP_SKIP_WINDOWS:-0} != 1 ]]; then windows_targets; fi
# ----- end of Windows targets -----------------------------------------------------------------

echo "all tests passed"
