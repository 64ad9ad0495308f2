#!/usr/bin/env python3
"""The other end of the capture session: a plain H4 host on btvirt's dual-mode socket that
pages and advertises, accepts the connection the captured host makes, and stays until killed.
Prints its BD_ADDR on the first line of stdout."""
import socket
import struct
import sys

sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(sys.argv[1])
buffer = b""


def packet():
    global buffer
    while True:
        if len(buffer) >= 3 and buffer[0] == 4 and len(buffer) >= 3 + buffer[2]:
            p, buffer = buffer[: 3 + buffer[2]], buffer[3 + buffer[2] :]
            return p
        if len(buffer) >= 5 and buffer[0] == 2:
            n = 5 + struct.unpack("<H", buffer[3:5])[0]
            if len(buffer) >= n:
                p, buffer = buffer[:n], buffer[n:]
                return p
        data = sock.recv(4096)
        if not data:
            sys.exit(0)
        buffer += data


def command(opcode, params=b""):
    sock.sendall(struct.pack("<BHB", 1, opcode, len(params)) + params)
    while True:
        p = packet()
        if p[0] == 4 and p[1] in (0x0E, 0x0F):
            return p


address = command(0x1009)[7:13]
print(":".join("%02X" % b for b in reversed(address)), flush=True)
command(0x0C13, b"peer \x1b[2J\x07name".ljust(248, b"\0"))  # a hostile name for the escapes
command(0x0C1A, b"\x03")  # inquiry and page scan
command(0x2006, struct.pack("<HHBBB6sBB", 0x0800, 0x0800, 0, 0, 0, b"\0" * 6, 7, 0))
advertising = b"\x02\x01\x06\x05\x09peer"
command(0x2008, bytes([len(advertising)]) + advertising.ljust(31, b"\0"))
command(0x200A, b"\x01")
while True:
    p = packet()
    if p[0] == 4 and p[1] == 0x04:  # Connection Request: accept, stay peripheral
        sock.sendall(struct.pack("<BHB", 1, 0x0409, 7) + p[3:9] + b"\x01")
