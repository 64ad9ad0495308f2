// Preloaded with `node -r`: the host stacks' UART driver opens its port through the
// `serialport` package, which only knows terminals. For a port named unix:PATH this hands it
// a stand-in with the same surface over a Unix socket (what `bcsp bridge --h4 unix:PATH`
// serves); every other name goes to the real package. The stacks themselves are unchanged.
'use strict';

const Module = require('module');
const net = require('net');
const { Duplex } = require('stream');

class UnixSerialPort extends Duplex {
  constructor (options) {
    super();
    this.path = options.path;
    this.isOpen = false;
    this._socket = null;
    if (options.autoOpen !== false) this.open();
  }

  open (callback) {
    // Opening twice is one opening, as the driver expects of its port.
    if (this._socket) {
      if (callback) this._socket.once('connect', () => callback(null));
      return;
    }
    const socket = net.connect(this.path.slice('unix:'.length));
    this._socket = socket;
    socket.on('connect', () => {
      this.isOpen = true;
      this.emit('open');
      if (callback) callback(null);
    });
    socket.on('data', (data) => this.push(data));
    socket.on('error', (error) => {
      if (!this._closed) this.emit('error', error);
    });
    socket.on('close', () => {
      const wasOpen = this.isOpen;
      this.isOpen = false;
      this._socket = null;
      if (wasOpen) this.emit('close');
    });
  }

  _read () {}

  // Writes before the port is open wait for it, as the real package's do.
  // Writes after close are dropped: the driver's queue may still hold some.
  _write (chunk, encoding, callback) {
    if (this._closed) return callback();
    if (this.isOpen) return this._socket.write(chunk, () => callback());
    this.once('open', () => this._write(chunk, encoding, callback));
  }

  close (callback) {
    this._closed = true;
    if (this._socket) this._socket.end();
    if (callback) callback(null);
  }

  static list () {
    const port = process.env.BLUETOOTH_HCI_SOCKET_UART_PORT || '';
    return Promise.resolve(port.startsWith('unix:') ? [{ path: port }] : []);
  }
}

const load = Module._load;
Module._load = function (request, parent, isMain) {
  const real = load.apply(this, arguments);
  if (request !== 'serialport') return real;
  class SerialPort extends real.SerialPort {
    constructor (options) {
      if (options && typeof options.path === 'string' && options.path.startsWith('unix:')) {
        return new UnixSerialPort(options);
      }
      super(options);
    }

    static list () {
      return Promise.all([real.SerialPort.list().catch(() => []), UnixSerialPort.list()])
        .then(([ports, unix]) => ports.concat(unix));
    }
  }
  return Object.assign({}, real, { SerialPort });
};
