#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing. Runs as
# root as it stands; a user needs sudo, which is used only when something must be installed.
# Add a package to PACKAGES (required) or OPTIONAL (its tests are skipped without it).
set -euo pipefail
PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev pkg-config
          scdoc dpkg-dev file lintian)
# tshark lets the end-to-end test open a capture with Wireshark's reader. libssl-dev builds
# btvirt's AF_ALG stand-in (../shared/tools/afalg_shim.c), without which btvirt refuses LE
# controllers where the kernel offers no AF_ALG sockets, and the GATT tests fail.
OPTIONAL=(tshark libssl-dev)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "deps.sh: missing packages need root: run as root, or install sudo" >&2
    return 1
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
optional=()
for p in "${OPTIONAL[@]}"; do installed "$p" || optional+=("$p"); done
if ((${#missing[@]} + ${#optional[@]})); then
  as_root apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
for p in "${optional[@]}"; do
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$p" >/dev/null 2>&1 || echo "$p not installed; its checks will be skipped"
done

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
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${wanted[@]}"
  fi
}
install_32bit_targets
# ----- end of 32-bit targets -----------------------------------------------------------------

# ----- Windows targets (mingw64 and mingw32 builds of scripts/test.sh, run under Wine) -------
# mingw-w64 with the posix thread model (and the win32 one, for bcsp.dll); Wine for 64-bit programs, and wine32 from the i386
# architecture for the 32-bit ones (no X server: the test prefixes take Wine's null display
# driver). Not installable is no error here: the Windows
# section of scripts/test.sh says so and skips what it cannot run. BCSP_SKIP_WINDOWS=1 leaves
# it out.
install_windows_targets() {
  local packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-win32
    g++-mingw-w64-i686-win32 wine wine64)
  local wanted=()
  for p in "${packages[@]}"; do installed "$p" || wanted+=("$p"); done
  if ((${#wanted[@]})); then
    echo "installing (Windows targets): ${wanted[*]}"
    as_root apt-get update -qq || true
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${wanted[@]}" >/dev/null || echo "Windows targets: could not install ${wanted[*]}"
  fi
  if ! installed wine32:i386; then
    echo "installing (Windows targets): wine32:i386"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      as_root dpkg --add-architecture i386 || true
    fi
    { as_root apt-get update -qq &&
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        wine32:i386 >/dev/null; } || echo "Windows targets: wine32 not installable; 32-bit programs are built, not run"
  fi
}
if [[ ${BCSP_SKIP_WINDOWS:-0} != 1 ]]; then install_windows_targets; fi
# ----- end of Windows targets ----------------------------------------------------------------
