#!/usr/bin/env bash
# A BLE GATT session between two third-party host stacks from npm, each on its own chain
#
#   node (noble | bleno) -> bcsp bridge --h4 pty|unix: -> libbcsp -> pty
#     -> bcsp emulate --controller h4:unix:/tmp/bt-server-le -> btvirt (one virtual radio)
#
# bleno advertises a service, noble scans, connects, reads, writes, reads back and takes the
# notifications; every value is checked (central.js), and what the peripheral saw written must
# be what the central wrote.
#
# usage: gatt_session.sh --bcsp PROGRAM --modules DIR --h4 pty|unix [--faults] [--restart]
#   --modules: the folder that `npm ci` filled (its node_modules);
#   --faults:  --crc --drop 0.02 --duplicate 0.01 on both emulators;
#   --restart: the central's chip restarts once the session has begun: the bridge turns it
#              into what an H4 host expects (unanswered commands answered with an error, a
#              Hardware Error event at re-synchronisation), and the session must still finish
#              on a fresh connection.
# Environment: BCSP_BTVIRT_SH (default ../shared/tools/btvirt.sh beside the repository),
#   GATT_NOTIFICATIONS (default 20), GATT_SESSION_SECONDS (the time limit, default 60).
# Exit 0 passed, 1 failed, 77 skipped (with the reason on the last line).
#
# btvirt listens at fixed /tmp/bt-server-* paths: the whole run happens in a private mount
# namespace with its own /tmp (needs root, or the right to unshare), so runs never meet.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }

if [[ -z ${BCSP_PRIVATE_TMP:-} ]]; then
  command -v unshare >/dev/null || skip "no unshare(1) for a private /tmp"
  unshare -m true 2>/dev/null || skip "cannot make a private mount namespace (needs root or CAP_SYS_ADMIN) for btvirt's fixed /tmp paths"
  export BCSP_PRIVATE_TMP=1
  exec unshare -m -- bash -c 'mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /tmp && exec bash "$0" "$@"' "$0" "$@"
fi

BCSP= MODULES= H4= FAULTS=() RESTART=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --bcsp) BCSP=$2; shift 2 ;;
    --modules) MODULES=$2; shift 2 ;;
    --h4) H4=$2; shift 2 ;;
    --faults) FAULTS=(--crc --drop 0.02 --duplicate 0.01); shift ;;
    --restart) RESTART=1; shift ;;
    *) echo "gatt_session.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -x $BCSP && -n $H4 ]] || { echo "gatt_session.sh: give --bcsp and --h4" >&2; exit 2; }
[[ -f $MODULES/unavailable ]] && skip "npm host stacks unavailable: $(cat "$MODULES/unavailable")"
[[ -d $MODULES/node_modules/@stoprocent/noble ]] ||
  skip "no npm packages in $MODULES (npm ci did not run: npm or the registry unavailable)"
command -v node >/dev/null || skip "no node"

SCRIPT=${BCSP_BTVIRT_SH:-${BCSP_BTVIRT_SH_DEFAULT:-$HERE/../../../../shared/tools/btvirt.sh}}
[[ -f $SCRIPT ]] || skip "no btvirt script at $SCRIPT (set BCSP_BTVIRT_SH)"
# The script rewrites its wrapper on every call: one call at a time on this machine.
LOCK=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/bcsp-btvirt.lock
mkdir -p "$(dirname "$LOCK")"
BTVIRT=$(flock "$LOCK" bash "$SCRIPT" 2>"$LOCK.$$") && [[ -x $BTVIRT ]] || skip "$SCRIPT could not provide btvirt"
# Without its AF_ALG stand-in (cc and libssl-dev), btvirt refuses LE controllers here.
if grep -q 'could not be built' "$LOCK.$$"; then rm -f "$LOCK.$$"; skip "btvirt has no AF_ALG stand-in for LE: $(head -1 "$LOCK.$$")"; fi
rm -f "$LOCK.$$"

WORK=$(mktemp -d)
export BCSP_REGISTRY=$WORK/bcsp.reg NODE_PATH=$MODULES/node_modules
LIMIT=${GATT_SESSION_SECONDS:-60}
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT
show() {
  [[ -n ${GATT_QUIET:-} ]] && return 0
  for f in "$WORK"/*.log; do echo "----- $(basename "$f")"; cat "$f"; done
}
fail() { echo "FAIL: $*"; show; exit 1; }
# wait_for FILE REGEX SECONDS: the first matching line, or nothing.
wait_for() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -m1 -E "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
start() {  # start NAME COMMAND...: in the background, output to WORK/NAME.log
  local name=$1; shift
  "$@" >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
  eval "PID_$name=$!"
}

start btvirt "$BTVIRT" -s
for _ in $(seq 200); do [[ -S /tmp/bt-server-le ]] && break; sleep 0.05; done
[[ -S /tmp/bt-server-le ]] || fail "btvirt did not listen"

chip_args=("${FAULTS[@]}")
for side in peripheral central; do
  args=(emulate --controller h4:unix:/tmp/bt-server-le "${FAULTS[@]}" --seed $((RANDOM + 1)))
  start "chip_$side" "$BCSP" "${args[@]}"
  pty=$(wait_for "$WORK/chip_$side.log" '^/dev/' 10) || fail "no pty from the $side's emulator"
  if [[ $H4 == pty ]]; then
    start "bridge_$side" "$BCSP" bridge --port "$pty" --h4 pty
    line=$(wait_for "$WORK/bridge_$side.log" '^pty /dev/' 15) || fail "no pty from the $side's bridge"
    eval "PORT_$side=${line#pty }"
  else
    start "bridge_$side" "$BCSP" bridge --port "$pty" --h4 "unix:$WORK/$side.sock"
    wait_for "$WORK/bridge_$side.log" '^listening on unix:' 15 >/dev/null || fail "the $side's bridge does not listen"
    eval "PORT_$side=unix:$WORK/$side.sock"
  fi
done
unset chip_args

preload=()
[[ $H4 == unix ]] && preload=(-r "$HERE/unix_serialport.js")
export GATT_INITIAL="bcsp-$RANDOM$RANDOM"
BLENO_HCI_DRIVER=uart BLUETOOTH_HCI_SOCKET_UART_PORT=$PORT_peripheral \
  start peripheral node "${preload[@]}" "$HERE/peripheral.js"
wait_for "$WORK/peripheral.log" ' advertising$' 20 >/dev/null || fail "bleno did not advertise"
NOBLE_HCI_DRIVER=uart BLUETOOTH_HCI_SOCKET_UART_PORT=$PORT_central \
  GATT_RESTARTS=$RESTART start central node "${preload[@]}" "$HERE/central.js"

deadline=$((SECONDS + LIMIT))
if ((RESTART)); then
  wait_for "$WORK/central.log" 'waiting for the chip restart' "$LIMIT" >/dev/null ||
    fail "the central did not reach the restart"
  kill -USR1 "$PID_chip_central"
fi
while kill -0 "$PID_central" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
kill -0 "$PID_central" 2>/dev/null && fail "the session did not end within $LIMIT s"
wait "$PID_central"; status=$?
((status == 0)) || fail "the central failed (exit $status)"

# The peripheral saw what the central wrote, and sent what the central checked.
wrote=$(grep -m1 ' written ' "$WORK/central.log" | awk '{print $3}')
grep -q " written $wrote\$" "$WORK/peripheral.log" || fail "the peripheral did not see $wrote written"
grep -q " notified ${GATT_NOTIFICATIONS:-20}\$" "$WORK/peripheral.log" || fail "the peripheral did not notify"
# Every program ends cleanly on SIGTERM (a sanitizer report would make it fail).
for name in bridge_central bridge_peripheral chip_central chip_peripheral; do
  pid_var=PID_$name
  kill -TERM "${!pid_var}"; wait "${!pid_var}"; rc=$?
  ((rc == 0)) || fail "$name ended with $rc"
done
if ((RESTART)); then
  # What the stacks saw: the bridge closed the lost connection and told of the reboot, the
  # peer saw the link go, and the session was done again in full.
  grep -q ' connection lost 8$' "$WORK/central.log" || fail "no Disconnection Complete (0x08) for the central"
  grep -q 'link lost: .* 1 connections closed' "$WORK/bridge_central.log" || fail "the bridge closed no connection"
  grep -q 'Hardware Error' "$WORK/bridge_central.log" || fail "no Hardware Error at re-synchronisation"
  grep -q ' disconnected ' "$WORK/peripheral.log" || fail "the peripheral never saw the link go"
  (($(grep -c ' connected ' "$WORK/central.log") == 2)) || fail "the central did not connect again"
fi
for f in central peripheral bridge_central bridge_peripheral chip_central chip_peripheral; do
  echo "----- $f"; grep -v '^/dev/' "$WORK/$f.log"
done
echo "PASS: GATT session over bridge --h4 $H4${FAULTS:+ with faults}$( ((RESTART)) && echo " and a chip restart")"
