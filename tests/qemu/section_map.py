"""The identity section map that the image's MMU families build below the
kernel, as the rules give it, and the runs in which the probe and the cache
harness report a map: stretches of entries whose value less their own
address is the same."""

MiB = 1 << 20
TABLE_SIZE = 0x4000
WINDOW_SIZE = 0x10000000
RAM_BITS_OLDER = 0x1E    # section, B, C, bit 4
RAM_BITS_V7 = 0x0E       # section, B, C; executable
OUTSIDE = 0xC12          # section, uncached, full access; XN on ARMv7


def table_address(kernel_address):
    return ((kernel_address - TABLE_SIZE) & 0xFFFFFFFF) & ~(TABLE_SIZE - 1)


def entries(kernel_address, code_address, ram_bits):
    """The 4096 entries for a kernel at kernel_address, built by code at
    code_address, with ram_bits for cacheable sections. The RAM window is
    256 MiB from the table rounded down to 256 KiB, ending at 4 GiB at the
    latest; the code's megabyte and the next one (if there is one) are
    cacheable wherever they are."""
    start = table_address(kernel_address) & ~0x3FFFF
    end = min(start + WINDOW_SIZE, 1 << 32)
    table = [(i * MiB) | (0xC00 | ram_bits if start <= i * MiB < end else OUTSIDE) for i in range(4096)]
    code = code_address >> 20
    for m in (code, code + 1):
        if m < 4096:
            table[m] = (m * MiB) | 0xC00 | ram_bits
    return table


def runs(table):
    """[(first, last, attributes)] of the table, in order."""
    out = []
    for i, value in enumerate(table):
        attributes = value ^ (i * MiB)
        if out and out[-1][2] == attributes:
            out[-1] = (out[-1][0], i, attributes)
        else:
            out.append((i, i, attributes))
    return out


def describe(run_list):
    return ", ".join("%03x-%03x:%x" % r for r in run_list)
