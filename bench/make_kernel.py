"""Makes the benchmark's kernel: the probe's code followed by a body shaped
like a real 32-bit ARM kernel image, so that the decoder meets the mix it
meets in practice and compresses it about as well (3-4 times with the
image's XZ options).

The body is laid out as a kernel's sections are: code (functions with
prologues, loads and stores at structure offsets, compares and short
branches, calls to popular routines, literal pools with addresses), then
read-only data (message texts, symbol names, tables), a high-entropy blob
(the kind of built-in firmware or crypto table a kernel carries), then
initialised data (records of pointers, counters and zeros), with zero fill
up to page boundaries between them. All of it is generated from a seed: the
same size and seed give the same bytes. The benchmark (bench.py) calls
make().
"""
import bisect
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "probe"))
import make_probe  # noqa: E402

PAGE = 4096
VIRTUAL_BASE = 0xC0008000      # where such a kernel would run with its MMU on

# Shares of the body, by section.
CODE_SHARE = 0.56
RODATA_SHARE = 0.22
BLOB_SHARE = 0.03
# the rest is initialised data and zero fill
IDIOMS = 3000                  # the code's vocabulary of instruction sequences
IDIOM_SKEW = 0.8
VARIED = 0.35                  # share of code made afresh, not from the vocabulary

WORDS = ("device driver failed register memory irq clock reset timeout buffer "
         "queue request enable disable probe remove suspend resume power domain "
         "node address size count invalid unable allocate map unmap read write "
         "status error warning mode channel port link bus pci usb mmc spi i2c "
         "gpio dma cache page table entry task thread cpu core online offline "
         "init exit module firmware version config value range limit found "
         "missing supported not the to of for with on in at from").split()


def zipf_picker(rng, n, skew=1.1):
    """A function that picks 0..n-1, low numbers far more often."""
    weights = [1.0 / (i + 1) ** skew for i in range(n)]
    cum = []
    total = 0.0
    for w in weights:
        total += w
        cum.append(total)
    return lambda: min(bisect.bisect_left(cum, rng.random() * total), n - 1)


def ror_imm(rng):
    return rng.choice([0, 1, 2, 4, 8, 0x10, 0x20, 0x40, 0xff, 0x1f, 3, 7])


def instruction(rng, reg, field):
    """One or two instructions of the kinds compiled code is made of, other
    than calls and literal loads."""
    k = rng.random()
    rd, rn, rm = reg(), reg(), reg()
    if k < 0.3:                                            # ldr/str rd, [rn, #off]
        op = rng.choice([0xE5900000, 0xE5900000, 0xE5800000, 0xE5D00000, 0xE1D000B0])
        return [op | rn << 16 | rd << 12 | (4 * field() if op != 0xE1D000B0 else 0)]
    if k < 0.45:                                           # mov rd, rm / #imm
        if rng.random() < 0.6:
            return [0xE1A00000 | rd << 12 | rm]
        return [0xE3A00000 | rd << 12 | ror_imm(rng)]
    if k < 0.58:                                           # add/sub rd, rn, #imm or rm
        if rng.random() < 0.6:
            return [rng.choice([0xE2800000, 0xE2400000]) | rn << 16 | rd << 12 | 4 * field()]
        return [0xE0800000 | rn << 16 | rd << 12 | rm]
    if k < 0.75:                                           # cmp/tst, then a short branch
        if rng.random() < 0.7:
            test = 0xE3500000 | rn << 16 | ror_imm(rng)
        else:
            test = 0xE3100000 | rn << 16 | (1 << rng.randrange(8))
        cond = rng.choice([0x0, 0x1, 0x1, 0x0, 0xA, 0xB, 0xC, 0x8])
        return [test, cond << 28 | 0x0A000000 | rng.randrange(1, 24)]
    if k < 0.85:                                           # and/orr/bic #imm, shifts
        if rng.random() < 0.5:
            return [rng.choice([0xE2000000, 0xE3800000, 0xE3C00000]) | rn << 16 | rd << 12 | ror_imm(rng)]
        return [0xE1A00000 | rd << 12 | rng.randrange(1, 32) << 7 | rm]
    if k < 0.94:                                           # sp-relative spill and reload
        return [rng.choice([0xE58D0000, 0xE59D0000]) | rd << 12 | 4 * rng.randrange(8)]
    cond = rng.choice([0x0, 0x1, 0xA, 0xC])                # conditional move
    return [cond << 28 | 0x03A00000 | rd << 12 | rng.choice([0, 1])]


def code(size, rng, base_address, data_addresses):
    """ARM functions filling size bytes, at base_address in the kernel.
    Compilers repeat themselves: most of a body is drawn from a vocabulary
    of short sequences, the popular ones far more often, a few of them
    changed in one instruction."""
    reg = zipf_picker(rng, 13, 0.9)          # r0 and r1 most, r12 least
    field = zipf_picker(rng, 48, 1.0)        # structure offsets, in words
    idioms = [sum((instruction(rng, reg, field) for _ in range(rng.randrange(1, 4))), [])
              for _ in range(IDIOMS)]
    idiom = zipf_picker(rng, IDIOMS, IDIOM_SKEW)
    target_words = size // 4
    n_functions = max(size // 260, 8)
    callee = zipf_picker(rng, n_functions, 1.2)
    global_var = zipf_picker(rng, len(data_addresses), 1.0)
    starts = []
    out = []
    while len(out) < target_words:
        starts.append(base_address + 4 * len(out))
        saved = rng.choice([0x4010, 0x4030, 0x40f0, 0x41f0, 0x43f0, 0x4ff0, 0x47f0])
        leaf = rng.random() < 0.25
        if not leaf:
            out.append(0xE92D0000 | saved)                       # push {..., lr}
            if rng.random() < 0.3:
                out.append(0xE24DD000 | rng.choice([8, 16, 24, 32, 64]))  # sub sp, sp, #n
        body_end = len(out) + int(rng.lognormvariate(3.3, 0.8)) + 2
        literals = []
        while len(out) < body_end:
            k = rng.random()
            if k < 0.13:                                         # call: mov r0, r4; bl f
                if rng.random() < 0.5:
                    out.append(0xE1A00000 | rng.choice([4, 5, 6]))
                f = callee()   # a function already laid out, or where one will be
                target = starts[f] if f < len(starts) else base_address + 4 * ((f * target_words) // n_functions)
                out.append(0xEB000000 | ((target - (base_address + 4 * len(out)) - 8) >> 2) & 0xFFFFFF)
            elif k < 0.2:                                        # ldr rd, [pc, #lit]
                literals.append(data_addresses[global_var()])
                distance = 4 * (body_end - len(out) + len(literals)) - 4
                out.append(0xE59F0000 | reg() << 12 | distance & 0xFFF)
            elif k < 0.2 + VARIED:
                out.extend(instruction(rng, reg, field))
            else:
                out.extend(idioms[idiom()])
        if leaf:
            out.append(0xE12FFF1E)                                 # bx lr
        else:
            out.append(0xE8BD0000 | (saved & ~0x4000) | 0x8000)    # pop {..., pc}
        out.extend(literals)
    return struct.pack("<%dI" % target_words, *out[:target_words]), starts


def text(size, rng):
    """Message texts and symbol names, NUL-terminated."""
    word = zipf_picker(rng, len(WORDS), 1.0)
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.4:                       # a symbol name
            s = "_".join(WORDS[word()] for _ in range(rng.randrange(2, 5)))
        else:                                        # a log message
            parts = [WORDS[word()] for _ in range(rng.randrange(3, 10))]
            for _ in range(rng.randrange(0, 3)):
                parts.insert(rng.randrange(len(parts) + 1), rng.choice(["%d", "%s", "%pOF", "0x%08x", "%u", "%ld"]))
            s = rng.choice(["", "\x013", "\x014", "\x016", "%s: "]) + " ".join(parts) + "\n"
        out += s.encode() + b"\0"
    return bytes(out[:size])


def tables(size, rng, code_starts):
    """Lookup tables and records of pointers to code."""
    out = bytearray()
    function = zipf_picker(rng, len(code_starts), 0.6)
    while len(out) < size:
        kind = rng.randrange(3)
        n = rng.randrange(16, 256)
        if kind == 0:                                # small numbers, slowly growing
            v = rng.randrange(64)
            for _ in range(n):
                v += rng.randrange(4)
                out += struct.pack("<H", v & 0xFFFF)
        elif kind == 1:                              # operation tables
            for _ in range(n):
                out += struct.pack("<I", VIRTUAL_BASE + code_starts[function()] if rng.random() < 0.7 else 0)
        else:                                        # flags and ids
            for _ in range(n):
                out += struct.pack("<I", rng.choice([0, 1, 2, 4, 0x10, 0x100, 0xFFFFFFFF, rng.randrange(1 << 16)]))
    return bytes(out[:size])


def data(size, rng, base_address, code_starts, text_addresses):
    """Initialised data: records with pointers, lists that point at
    themselves, counters and many zeros."""
    out = bytearray()
    function = zipf_picker(rng, len(code_starts), 0.6)
    while len(out) < size:
        here = VIRTUAL_BASE + base_address + len(out)
        words = []
        for i in range(rng.randrange(4, 24)):
            k = rng.random()
            if k < 0.45:
                words.append(0)
            elif k < 0.6:
                words.append(VIRTUAL_BASE + code_starts[function()])
            elif k < 0.7:
                words.append(VIRTUAL_BASE + rng.choice(text_addresses))
            elif k < 0.8:                            # a list head pointing at itself
                words.append(here + 4 * i)
            else:
                words.append(rng.choice([1, 2, 3, 0x20, 0x100, 0x1000, 0xFFFFFFFF]))
        out += struct.pack("<%dI" % len(words), *words)
    return bytes(out[:size])


def pad_to_page(out):
    out += bytes(-len(out) % PAGE)


def body(size, seed, start=0):
    """size bytes of a kernel's sections; start is where the body begins in
    the kernel (the probe's code comes first)."""
    rng = random.Random(seed)
    out = bytearray()
    rodata_at = start + int(size * CODE_SHARE)
    rodata_at += -rodata_at % PAGE
    data_at = rodata_at + int(size * (RODATA_SHARE + BLOB_SHARE))
    data_at += -data_at % PAGE
    # Data addresses the code refers to: variables in the data section.
    variables = [data_at + 4 * rng.randrange(max((start + size - data_at) // 4, 1)) for _ in range(2048)]
    variables = [VIRTUAL_BASE + a for a in variables]
    text_part, starts = code(rodata_at - start, rng, start, variables)
    out += text_part
    pad_to_page(out)
    strings = text(int(size * RODATA_SHARE * 0.6), rng)
    text_addresses = [rodata_at + i for i in range(0, len(strings), 97)]
    out += strings
    out += bytes(-len(out) % 4)
    out += tables(int(size * RODATA_SHARE * 0.4), rng, starts)
    out += rng.randbytes(int(size * BLOB_SHARE))
    pad_to_page(out)
    rest = size - len(out)
    out += data(max(rest - rest // 5, 0), rng, start + len(out), starts, text_addresses)
    pad_to_page(out)
    out += bytes(max(size - len(out), 0))
    return bytes(out[:size])


def make(base, size, seed=1):
    """The kernel of size bytes: the probe's code, then the body."""
    return make_probe.make(base, size, seed=seed, fill=lambda n, s: body(n, s, start=len(base)))

