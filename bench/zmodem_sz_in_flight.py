#!/usr/bin/env python3
"""What sz has in flight when a ZRPOS reaches it, for each ZRINIT a receiver
may announce.

A receiver's ZRINIT carries its capabilities (ZF0: CANFDX, CANOVIO, CANFC32)
and its buffer length (ZP0 low byte, ZP1 high byte; 0 for "streams
anything"). This plays the receiving end of sz on a pseudo-terminal: it
answers ZRQINIT with one such ZRINIT and the file offer with ZRPOS 0, reads
sz's stream at the line's pace (11 520 bytes/s), and acknowledges every
ZCRCQ/ZCRCW. At each of a few moments it sends ZRPOS 0 again and counts the
bytes that still arrive before the ZDATA answering it: the data an error at
that moment would have cost. Printed for each ZRINIT: the frame ends sz
used (G = ZCRCG, Q = ZCRCQ, W = ZCRCW) and the bytes in flight at each
moment.

Usage: zmodem_sz_in_flight.py [pty-shim.so]  (the shim exec: lines preload
into their peers, e.g. build/lib/libcaravel_pty_shim.so). About a minute.
"""
import collections
import os
import pty
import select
import subprocess
import sys
import tempfile
import termios
import time
import tty

LINE_BYTES_PER_S = 11520
ZRINIT, ZACK, ZRPOS = 1, 3, 9
MOMENTS = (1.0, 1.5, 2.0, 2.5)  # seconds into the data
VARIANTS = ((0x23, 0), (0x23, 256), (0x23, 2048), (0x23, 16384), (0x21, 0), (0x22, 0), (0x03, 0), (0x20, 0),
            (0x00, 1024))


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def hex_header(kind, p):
    body = bytes([kind]) + bytes(p)
    c = crc16(body)
    return b"**\x18B" + (body + bytes([c >> 8, c & 0xFF])).hex().encode() + b"\r\x8a\x11"


class Sz:
    def __init__(self, path, shim):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        modes = termios.tcgetattr(slave)
        modes[4] = modes[5] = termios.B115200
        termios.tcsetattr(slave, termios.TCSANOW, modes)
        env = dict(os.environ, LD_PRELOAD=shim) if shim else None
        self.proc = subprocess.Popen(["sz", "-q", path], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL,
                                     env=env)
        os.close(slave)
        self.buf = bytearray()

    def read(self, timeout, most=65536):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            self.buf += os.read(self.master, most)

    def wait_for(self, *needles):
        end = time.time() + 5
        while not any(n in self.buf for n in needles) and time.time() < end:
            self.read(0.1)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.master)


def measure(path, shim, flags, buffer_length, moment):
    sz = Sz(path, shim)
    try:
        sz.wait_for(b"\x18B00")  # ZRQINIT
        os.write(sz.master, hex_header(ZRINIT, [buffer_length & 0xFF, buffer_length >> 8, 0, flags]))
        sz.wait_for(b"\x18C\x04", b"\x18A\x04")  # ZFILE
        time.sleep(0.2)
        sz.read(0.05)
        sz.buf.clear()
        os.write(sz.master, hex_header(ZRPOS, [0, 0, 0, 0]))
        t0, taken, acked, mark = time.time(), 0, 0, None
        while time.time() - t0 < 10:
            allowed = int((time.time() - t0) * LINE_BYTES_PER_S) - taken
            if allowed > 0:
                before = len(sz.buf)
                sz.read(0.002, min(allowed, 4096))
                taken += len(sz.buf) - before
            else:
                time.sleep(0.001)
            for _ in range(sz.buf.count(b"\x18j") + sz.buf.count(b"\x18k") - acked):
                os.write(sz.master, hex_header(ZACK, [0, 0, 0, 0]))
                acked += 1
            if mark is None and time.time() - t0 >= moment:
                os.write(sz.master, hex_header(ZRPOS, [0, 0, 0, 0]))
                mark = len(sz.buf)
            if mark is not None:
                at = min((i for i in (sz.buf.find(b"\x18C\x0a", mark), sz.buf.find(b"\x18A\x0a", mark)) if i >= 0),
                         default=-1)
                if at >= 0:
                    ends = collections.Counter(chr(sz.buf[i + 1]) for i in range(mark)
                                               if sz.buf[i] == 0x18 and sz.buf[i + 1] in b"ijk")
                    kinds = "".join(f"{ {'i': 'G', 'j': 'Q', 'k': 'W'}[k]}{n}" for k, n in sorted(ends.items()))
                    return at - mark, kinds
        return None, ""
    finally:
        sz.close()


def main():
    shim = sys.argv[1] if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "f.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(2 * 1024 * 1024))
        print(f"ZRPOS at {', '.join(f'{m:.1f}' for m in MOMENTS)} s into sz's data at {LINE_BYTES_PER_S} bytes/s; "
              f"bytes in flight (frame ends before the first ZRPOS)")
        for flags, length in VARIANTS:
            rows = [measure(path, shim, flags, length, m) for m in MOMENTS]
            print(f"ZF0 0x{flags:02x} buffer {length:5d}: "
                  f"{' '.join(f'{n:6d}' if n is not None else '   ---' for n, _ in rows)}  ({rows[0][1]})")


if __name__ == "__main__":
    main()
