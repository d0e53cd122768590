#!/usr/bin/env python3
"""Makes a probe kernel: the probe's code followed by a generated body.

The body mixes what a real kernel holds, so that the decoder's paths are all
taken: ARM code with branch-and-link instructions (for the branch-call-jump
filter), repetitive text, runs of zeros and incompressible bytes. The probe's
header gets the file size and a CRC-32 of the whole file, which the probe
checks once it runs.
"""
import argparse
import random
import struct
import sys
import zlib

MAGIC = 0x52505654
INFO_SIZE = 0x08
INFO_CRC = 0x0C
INFO_WATCH = 0x14
INFO_FLAGS = 0x1C
SEMIHOSTING_OUTPUT = 1
CHUNK = 4096


def body(size, seed):
    rng = random.Random(seed)
    words = "tovra kernel probe memory decompress relocate cache section".split()
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        if kind == 0:   # ARM code: conditional ops and BL instructions
            code = []
            for _ in range(CHUNK // 4):
                if rng.random() < 0.2:
                    code.append(0xEB000000 | rng.randrange(1 << 24))
                else:
                    code.append(rng.choice([0xE1A00000, 0xE3A00000, 0xE5900000, 0xE2800001])
                                | rng.randrange(1 << 12))
            chunk = struct.pack("<%dI" % len(code), *code)
        elif kind == 1:
            chunk = " ".join(rng.choice(words) for _ in range(CHUNK // 4)).encode()[:CHUNK]
        elif kind == 2:
            chunk = bytes(CHUNK)
        else:
            chunk = rng.randbytes(CHUNK)
        out += chunk
    return bytes(out[:size])


def make(base, total, seed=1, watch=(0, 0), semihosting_output=False, fill=body, tail=b""):
    """The probe of total bytes; watch = (address, size) of a range whose
    CRC-32 the probe reports; semihosting_output for machines without the
    virt board's UART; fill(size, seed) makes the body, whose last bytes
    are tail."""
    if len(base) < 0x14 or struct.unpack_from("<I", base, 4)[0] != MAGIC:
        raise ValueError("not the probe's code")
    if total < len(base) + len(tail):
        raise ValueError("a probe of %d bytes cannot hold its %d bytes of code" % (total, len(base) + len(tail)))
    image = bytearray(base + fill(total - len(base) - len(tail), seed) + tail)
    struct.pack_into("<I", image, INFO_SIZE, total)
    struct.pack_into("<II", image, INFO_WATCH, *watch)
    struct.pack_into("<I", image, INFO_FLAGS, SEMIHOSTING_OUTPUT if semihosting_output else 0)
    struct.pack_into("<I", image, INFO_CRC, 0)
    struct.pack_into("<I", image, INFO_CRC, zlib.crc32(image))
    return bytes(image)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("base", help="the probe's code (probe-base.bin)")
    p.add_argument("size", type=lambda s: int(s, 0), help="file size of the probe, body included")
    p.add_argument("output")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    with open(a.base, "rb") as f:
        base = f.read()
    try:
        data = make(base, a.size, a.seed)
    except ValueError as e:
        sys.exit("make_probe: %s" % e)
    with open(a.output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
