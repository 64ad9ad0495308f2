// What both ends of the GATT session agree on: the service, the characteristic and the
// contents of every notification, so the central can check each one it gets.
'use strict';

const SERVICE = 'bc50';
const CHARACTERISTIC = 'bc51';
const NAME = 'bcsp-gatt';
// A 20-byte notification (the default ATT MTU of 23 less the 3-byte header): its number,
// little endian, then 16 bytes that follow from it.
const NOTIFICATION_SIZE = 20;

function notification (index) {
  const b = Buffer.alloc(NOTIFICATION_SIZE);
  b.writeUInt32LE(index, 0);
  for (let k = 4; k < NOTIFICATION_SIZE; ++k) b[k] = (index * 7 + k) & 0xff;
  return b;
}

function count (name, fallback) {
  const v = parseInt(process.env[name] || '', 10);
  return Number.isInteger(v) && v > 0 ? v : fallback;
}

// Every line goes out at once, with the time since start, for the test to wait on.
const start = Date.now();
function say (...words) {
  process.stdout.write(`${((Date.now() - start) / 1000).toFixed(3)} ${words.join(' ')}\n`);
}

module.exports = { SERVICE, CHARACTERISTIC, NAME, NOTIFICATION_SIZE, notification, count, say };
