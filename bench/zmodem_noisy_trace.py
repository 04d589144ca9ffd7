#!/usr/bin/env python3
"""Per-error costs from the traces of zmodem_noisy_bench (ZNBENCH_TRACE).

For every bit error that hits the sender's stream outside data already
given up (between an earlier error and the answer to its ZRPOS): how long
after the damaged byte reached the receiving end its ZRPOS went back
(ms), how many more bytes of the old stream arrived before the ZDATA that
answers it, the time from the damaged byte to that ZDATA (ms), how long
the line stood idle in that time (ms beyond what the old stream took), and
how long after the damaged subpacket's CRC the ZRPOS went (ms).

Usage: zmodem_noisy_trace.py TRACE [TRACE...] (each beside TRACE.hits).
"""
import re
import statistics
import sys

ZRPOS = re.compile(rb"\*\*\x18B09([0-9a-f]{8})")
ZDATA = re.compile(rb"\*\x18[AC]\x0a")
FRAME_END = re.compile(rb"\x18[hijk]")
LINE_BYTES_PER_S = 11520.0


def load(path):
    fwd, fwd_t, back = bytearray(), [], []
    with open(path) as f:
        for line in f:
            t, d, hexs = line.split()
            b = bytes.fromhex(hexs)
            if d == "R":
                # A chunk the receiving end takes at once reaches it at the
                # line's pace.
                fwd += b
                fwd_t.extend([float(t) + i / LINE_BYTES_PER_S for i in range(len(b))])
            else:
                back.append((float(t), b))
    return bytes(fwd), fwd_t, back


def analyse(path):
    fwd, fwd_t, back = load(path)
    hits = [int(x) for x in open(path + ".hits")]
    # ZRPOS times from the back stream (a header may be split over chunks).
    stream, times = bytearray(), []
    for t, b in back:
        stream += b
        times.extend([t] * len(b))
    zrpos = [(times[m.end() - 1], int.from_bytes(bytes.fromhex(m.group(1).decode()), "little"))
             for m in ZRPOS.finditer(stream)]
    zdata = [m.start() for m in ZDATA.finditer(fwd)]
    ends = [m.start() for m in FRAME_END.finditer(fwd)]
    rows = []
    doomed_until = -1
    for h in hits:
        if h >= len(fwd) or h <= doomed_until:
            continue
        th = fwd_t[h]
        r = next((x for x in zrpos if x[0] >= th - 0.0005), None)
        if r is None:
            continue
        d = next((z for z in zdata if z > h and fwd_t[z] >= r[0]), None)
        if d is None:
            continue
        n_rpos = sum(1 for x in zrpos if th - 0.0005 <= x[0] <= fwd_t[d])
        # The damaged subpacket's CRC: 4 bytes (or 2) after its frame end.
        e = next((x for x in ends if x >= h), None)
        crc_t = fwd_t[min(e + 5, len(fwd) - 1)] if e is not None else th
        rows.append(((r[0] - th) * 1000, d - h, (fwd_t[d] - th) * 1000, n_rpos, (r[0] - crc_t) * 1000))
        doomed_until = d
    return rows


def main():
    for path in sys.argv[1:]:
        rows = analyse(path)
        if not rows:
            print(f"{path}: no errors")
            continue
        zr = [r[0] for r in rows]
        nb = [r[1] for r in rows]
        td = [r[2] for r in rows]
        twice = sum(1 for r in rows if r[3] > 1)
        late = [r[4] for r in rows]
        idle = [r[2] - r[1] * 1000 / LINE_BYTES_PER_S for r in rows]
        print(f"{path.split('/')[-1]}: {len(rows)} errors; ZRPOS after {statistics.mean(zr):.1f} ms "
              f"(max {max(zr):.1f}); old stream after the error {statistics.mean(nb):.0f} bytes "
              f"({min(nb)}-{max(nb)}); error to ZDATA {statistics.mean(td):.0f} ms (total {sum(td)/1000:.2f} s); "
              f"{twice} with more than one ZRPOS; ZRPOS after the damaged subpacket's CRC "
              f"{statistics.mean(late):.1f} ms ({min(late):.1f} to {max(late):.1f}); "
              f"line idle {statistics.mean(idle):.1f} ms (most {max(idle):.1f})")


if __name__ == "__main__":
    main()
