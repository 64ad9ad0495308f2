#!/usr/bin/env bash
# Installs the pinned host stacks (package.json, package-lock.json beside this script) into
# DEST with `npm ci`. Where npm or the registry is unavailable, DEST/unavailable holds the
# reason and the run still succeeds: the GATT tests then skip with that reason.
# usage: npm_ci.sh DEST
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DEST=$1
mkdir -p "$DEST"
rm -f "$DEST/unavailable"
unavailable() { echo "$*" | tee "$DEST/unavailable"; exit 0; }
command -v npm >/dev/null || unavailable "npm is not installed"
command -v node >/dev/null || unavailable "node is not installed"
# Up to date already: same lock file, packages in place.
if cmp -s "$HERE/package-lock.json" "$DEST/package-lock.json" &&
   [[ -d $DEST/node_modules/@stoprocent/noble && -d $DEST/node_modules/@stoprocent/bleno ]]; then
  echo "npm packages up to date in $DEST"
  exit 0
fi
cp "$HERE/package.json" "$HERE/package-lock.json" "$DEST/"
if ! out=$(cd "$DEST" && timeout 240 npm ci --no-audit --no-fund --prefer-offline 2>&1); then
  rm -rf "$DEST/node_modules" "$DEST/package-lock.json"
  unavailable "npm ci failed (registry unavailable?): $(echo "$out" | grep -m1 -i 'err' || echo "$out" | tail -1)"
fi
echo "npm packages installed in $DEST"
