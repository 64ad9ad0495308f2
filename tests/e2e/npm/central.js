// The GATT client (noble): scans for the peripheral, connects, reads, writes, reads back and
// takes the notifications, checking every value. Exits 0 when all of it held, 1 otherwise.
// GATT_INITIAL: the value it must read first; GATT_NOTIFICATIONS: how many to take;
// GATT_RESTARTS: see below.
// Prints "rate N notifications/s B bytes/s" for the notification phase.
'use strict';

const crypto = require('crypto');
const { withBindings } = require('@stoprocent/noble');
const { SERVICE, CHARACTERISTIC, NAME, NOTIFICATION_SIZE, notification, count, say } =
  require('./gatt_common');

const total = count('GATT_NOTIFICATIONS', 20);
const initial = Buffer.from(process.env.GATT_INITIAL || 'bcsp', 'utf8');
// GATT_RESTARTS: chip restarts to live through, each after the first read of a connection.
let restartsLeft = count('GATT_RESTARTS', 0);

function fail (why) {
  say('FAIL', why);
  process.exit(1);
}

async function session (peripheral) {
  await peripheral.connectAsync();
  say('connected', peripheral.address);
  const { characteristics } = await peripheral.discoverSomeServicesAndCharacteristicsAsync(
    [SERVICE], [CHARACTERISTIC]);
  if (characteristics.length !== 1) fail(`found ${characteristics.length} characteristics`);
  const c = characteristics[0];

  const first = await c.readAsync();
  say('read', first.toString('hex'));
  if (!first.equals(initial)) fail(`read ${first.toString('hex')}, expected ${initial.toString('hex')}`);
  if (restartsLeft > 0) {
    // The chip behind our bridge reboots now: the connection must be reported gone, and
    // the whole session is done again on a new one.
    --restartsLeft;
    const gone = new Promise((resolve) => peripheral.once('disconnect', resolve));
    say('waiting for the chip restart');
    const reason = await gone;
    say('connection lost', reason);
    return false;
  }

  const written = crypto.randomBytes(NOTIFICATION_SIZE);
  await c.writeAsync(written, false);
  say('written', written.toString('hex'));
  const back = await c.readAsync();
  say('read back', back.toString('hex'));
  if (!back.equals(written)) fail('read back differs from what was written');

  let next = 0;
  let began = 0;
  const done = new Promise((resolve) => {
    c.on('data', (data, isNotification) => {
      if (!isNotification) return;
      if (next === 0) began = process.hrtime.bigint();
      if (!data.equals(notification(next))) {
        fail(`notification ${next}: got ${data.toString('hex')}, expected ${notification(next).toString('hex')}`);
      }
      if (++next === total) resolve();
    });
  });
  await c.subscribeAsync();
  say('subscribed');
  await done;
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  say('notifications', next, 'in order and whole');
  if (total > 1 && seconds > 0) {
    const rate = (total - 1) / seconds;
    say('rate', rate.toFixed(1), 'notifications/s', (rate * NOTIFICATION_SIZE).toFixed(0), 'bytes/s');
  }
  await c.unsubscribeAsync();
  await peripheral.disconnectAsync();
  say('disconnected');
  return true;
}

// A fresh stack on the port: the first one, and after a chip restart another. noble 2.8.0
// cannot come back by itself: it ignores the Hardware Error event, its scan state stays
// "starting" once a scan command failed while the link was down, and its UART driver only
// initialises again after the port closes and is listed again, which a pty never is. So the
// application does what it would do when its controller rebooted: it stops that stack and
// starts a new one on the same port.
// A stack started while the link is still down fails its initialisation (its commands are
// answered with errors) and stays poweredOff: it is replaced until one comes up.
function startStack (noble) {
  const watchdog = setTimeout(() => replaceStack(noble, 'did not power on'), 2000);
  noble.on('stateChange', async (state) => {
    say('state', state);
    if (state !== 'poweredOn') return;
    clearTimeout(watchdog);
    await noble.startScanningAsync([SERVICE], false);
  });
  noble.on('scanStart', () => say('scanning'));
  noble.on('discover', async (peripheral) => {
    if (peripheral.advertisement.localName !== NAME) return;
    say('found', peripheral.address, peripheral.advertisement.localName);
    await noble.stopScanningAsync();
    let finished = false;
    try {
      finished = await session(peripheral);
    } catch (error) {
      fail(error && error.message ? error.message : String(error));
    }
    if (finished) {
      say('ok');
      process.exit(0);
    }
    replaceStack(noble, 'lost its connection');
  });
}

function replaceStack (noble, why) {
  noble.removeAllListeners();
  noble.stop();
  say('stack', why, '- starting a new one');
  startStack(withBindings('default'));
}

startStack(withBindings('default'));
process.on('SIGTERM', () => process.exit(2));
