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

JOBS=${BCSP_JOBS:-$(nproc)}
FUZZ_SECONDS=${BCSP_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build_and_test() {
  local dir=$1; shift
  echo "=== ${dir} ==="
  cmake -S . -B "build/${dir}" -G Ninja "$@" >/dev/null
  cmake --build "build/${dir}" -j"${JOBS}"
  (cd "build/${dir}" && ctest -j"${JOBS}" --output-on-failure --timeout 300)
}

build_and_test normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DBCSP_SANITIZE=address,undefined -DBCSP_BUILD_BENCH=OFF
build_and_test tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBCSP_SANITIZE=thread -DBCSP_BUILD_BENCH=OFF

if [[ -f tests/fuzz/CMakeLists.txt ]]; then
  echo "=== fuzz (${FUZZ_SECONDS}s) ==="
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBCSP_BUILD_FUZZ=ON -DBCSP_BUILD_TESTS=OFF -DBCSP_BUILD_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j"${JOBS}" --target fuzz_decoder fuzz_link
  mkdir -p build/fuzz/corpus build/fuzz/corpus_link
  build/fuzz/tests/fuzz/fuzz_decoder -max_total_time="${FUZZ_SECONDS}" -print_final_stats=1 \
    build/fuzz/corpus
  # The linked pair: the system and the emulator on the sim line. Every committed seed (each
  # reaches link-up; the finding-* ones are regressions) is replayed five times, since the
  # system's own threads make a run vary; then fresh fuzzing from them for a bounded time
  # (BCSP_FUZZ_LINK_SECONDS, default BCSP_FUZZ_SECONDS).
  for round in 1 2 3 4 5; do
    build/fuzz/tests/fuzz/fuzz_link -runs=0 -timeout=30 tests/fuzz/corpus/fuzz_link
  done
  build/fuzz/tests/fuzz/fuzz_link -max_total_time="${BCSP_FUZZ_LINK_SECONDS:-${FUZZ_SECONDS}}" \
    -timeout=30 -print_final_stats=1 build/fuzz/corpus_link tests/fuzz/corpus/fuzz_link
fi
# ----- 32-bit targets -------------------------------------------------------------------------
# The original word size: i386 runs natively, armhf under qemu-user (ctest and the tests that
# start programs go through the toolchain's emulator). Under qemu the tests labelled tty_ioctl
# are left out: they need terminal ioctls or settings qemu-user does not translate (README).
# BCSP_SKIP_32BIT=1 leaves both builds out.
build_32bit_targets() {
  local target
  for target in i386 armhf; do
    echo "=== ${target} ==="
    cmake -S . -B "build/${target}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/${target}.cmake" -DBCSP_BUILD_BENCH=OFF >/dev/null
    cmake --build "build/${target}" -j"${JOBS}"
    local exclude=()
    if [[ ${target} == armhf ]]; then exclude=(-LE tty_ioctl); fi
    (cd "build/${target}" && ctest -j"${JOBS}" --output-on-failure --timeout 300 "${exclude[@]}")
  done
}
if [[ ${BCSP_SKIP_32BIT:-0} != 1 ]]; then build_32bit_targets; fi
# ----- end of 32-bit targets -----------------------------------------------------------------

echo "all tests passed"
