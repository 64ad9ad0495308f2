#!/usr/bin/env bash
# The demo command: installs what is missing, builds, and runs `bcsp demo` against the
# built-in emulated controller on a pseudo-terminal. Extra arguments go to `bcsp demo`
# (for example --btsnoop demo.btsnoop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j"$(nproc)" --target bcsp_cli
exec build/normal/tools/cli/bcsp demo "$@"
