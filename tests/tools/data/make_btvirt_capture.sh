#!/bin/sh
# Records btvirt_session.btsnoop: a `bcsp hci` session through `bcsp emulate --controller` to
# btvirt (BlueZ's virtual controller), covering initialisation, inquiry, a BR/EDR connection
# with data flow and its disconnection, and LE scanning and connection. Then writes
# btvirt_session.tshark.tsv: Wireshark's own reading of every record, which
# hci_decode_test checks the decoder against. Needs btvirt, tshark and a built bcsp; runs in a
# private mount namespace so btvirt's fixed /tmp/bt-server-* paths meet no other run.
#   unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && tests/tools/data/make_btvirt_capture.sh BCSP'
set -eu
bcsp=$1
here=$(cd "$(dirname "$0")" && pwd)
btvirt=$("$(dirname "$0")/../../../../shared/tools/btvirt.sh" 2>/dev/null || /work/shared/tools/btvirt.sh)
work=$(mktemp -d)
export BCSP_REGISTRY="$work/bcsp.reg"
"$btvirt" -s > "$work/btvirt.log" 2>&1 &
btvirt_pid=$!
sleep 1
python3 "$here/btvirt_peer.py" /tmp/bt-server-bredrle > "$work/peer.out" &
peer_pid=$!
sleep 1
peer=$(head -n 1 "$work/peer.out")
"$bcsp" emulate --controller h4:unix:/tmp/bt-server-bredrle > "$work/emulate.out" 2>&1 &
emulate_pid=$!
sleep 1
pty=$(grep -o '/dev/pts/[0-9]*' "$work/emulate.out" | head -n 1)
le_addr=$(echo "$peer" | awk -F: '{printf "%s %s %s %s %s %s", $6, $5, $4, $3, $2, $1}')
"$bcsp" hci --port "$pty" --btsnoop "$here/btvirt_session.btsnoop" --timeout-ms 3000 \
  read-local-version read-bd-addr cmd 0x03 0x0014 cmd 0x04 0x0005 cmd 0x03 0x0001 \
  ff ff ff ff ff ff bf 3d cmd 0x03 0x001a 03 \
  cmd 0x01 0x0001 33 8b 9e 02 00 \
  cmd 0x01 0x0005 $le_addr 18 cc 01 00 00 00 01 \
  cmd 0x08 0x000b 01 10 00 10 00 00 00 cmd 0x08 0x000c 01 00 \
  read-buffer-size read-buffer-size read-buffer-size cmd 0x08 0x000c 00 00 \
  cmd 0x01 0x0019 $le_addr 01 00 00 00 cmd 0x01 0x001d 2a 00 \
  cmd 0x08 0x000d 10 00 10 00 00 00 $le_addr 00 18 00 28 00 00 00 2a 00 00 00 00 00 \
  cmd 0x01 0x0006 2a 00 13 \
  --listen 4 > "$work/hci1.out" 2>&1 || true
cat "$work/hci1.out"
kill "$emulate_pid" "$peer_pid" "$btvirt_pid" 2>/dev/null || true
wait 2>/dev/null || true
tshark -r "$here/btvirt_session.btsnoop" -T fields -E header=y -E occurrence=a -E separator=/t \
  -e frame.number -e bthci_cmd.opcode -e bthci_evt.code -e bthci_evt.le_meta_subevent \
  -e bthci_evt.status -e bthci_evt.bd_addr -e bthci_evt.connection_handle \
  -e bthci_evt.comp_id -e bthci_evt.remote_name -e bthci_evt.device_name > "$here/btvirt_session.tshark.tsv"
rm -rf "$work"
