#!/usr/bin/env bash
# The demo command: installs what is missing, builds, and runs `bcsp demo` against the
# built-in emulated controller on a pseudo-terminal. Extra arguments go to `bcsp demo`
# (for example --btsnoop demo.btsnoop or --trace). BCSP_JOBS limits build parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=${BCSP_JOBS:-$(nproc)}
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"${JOBS}" --target bcsp_cli
exec build/normal/tools/cli/bcsp demo "$@"
