// The GATT server (bleno): one service with one characteristic that can be read, written and
// subscribed to. Its first value comes from GATT_INITIAL; a subscription gets GATT_NOTIFICATIONS
// notifications (default 20), each as gatt_common.js makes it.
'use strict';

const bleno = require('@stoprocent/bleno');
const { SERVICE, CHARACTERISTIC, NAME, notification, count, say } = require('./gatt_common');

const total = count('GATT_NOTIFICATIONS', 20);
let value = Buffer.from(process.env.GATT_INITIAL || 'bcsp', 'utf8');

class TestCharacteristic extends bleno.Characteristic {
  constructor () {
    super({ uuid: CHARACTERISTIC, properties: ['read', 'write', 'notify'], value: null });
  }

  onReadRequest (connection, offset, callback) {
    say('read', value.toString('hex'));
    callback(this.RESULT_SUCCESS, value.subarray(offset));
  }

  onWriteRequest (connection, data, offset, withoutResponse, callback) {
    value = Buffer.from(data);
    say('written', value.toString('hex'));
    callback(this.RESULT_SUCCESS);
  }

  onSubscribe (connection, maxValueSize, updateValueCallback) {
    say('subscribed', maxValueSize);
    for (let i = 0; i < total; ++i) updateValueCallback(notification(i));
    say('notified', total);
  }

  onUnsubscribe () {
    say('unsubscribed');
  }
}

bleno.on('stateChange', (state) => {
  say('state', state);
  if (state === 'poweredOn') {
    bleno.startAdvertising(NAME, [SERVICE], (error) => {
      if (error) say('advertising failed', error);
    });
  }
});
bleno.on('advertisingStart', (error) => {
  if (error) return say('advertising failed', error);
  bleno.setServices([
    new bleno.PrimaryService({ uuid: SERVICE, characteristics: [new TestCharacteristic()] })
  ]);
  say('advertising');
});
bleno.on('accept', (address) => say('accepted', address));
bleno.on('disconnect', (address) => {
  say('disconnected', address);
  // Connectable again for the central's next connection.
  bleno.startAdvertising(NAME, [SERVICE]);
});
process.on('SIGTERM', () => process.exit(0));
