#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev pkg-config)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# tshark lets the end-to-end test open a capture with Wireshark's reader; the test is
# skipped without it, so a failed install of this optional package is not an error.
if ! command -v tshark >/dev/null 2>&1; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends tshark \
    >/dev/null 2>&1 || echo "tshark not installed; its check will be skipped"
fi

# ----- 32-bit targets (i386 and armhf builds of scripts/test.sh) -----------------------------
# i386: clang -m32 with the 32-bit library packages (gcc-multilib cannot be installed beside
# the ARM cross compiler). armhf: the Debian cross compiler, and qemu-user to run the tests.
# GoogleTest is built for each target from /usr/src/googletest (libgtest-dev, above).
install_32bit_targets() {
  local packages=(libc6-dev-i386 lib32stdc++-12-dev g++-arm-linux-gnueabihf qemu-user)
  local wanted=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || wanted+=("$p")
  done
  if ((${#wanted[@]})); then
    echo "installing (32-bit targets): ${wanted[*]}"
    local sudo=""
    if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${wanted[@]}"
  fi
}
install_32bit_targets
# ----- end of 32-bit targets -----------------------------------------------------------------
