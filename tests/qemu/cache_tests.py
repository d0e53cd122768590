#!/usr/bin/env python3
"""The cache routines on every ARM core model that QEMU has: boot/cache.S with
a harness of its own (tests/cache), run on `-M none -cpu MODEL` with RAM at
0, one case per core model or MIDR override.

For each: the row the dispatcher picks and the family routine each slot
reaches; the registers that the contract keeps, with known values in all of
them and sp where any access aborts; the system-control, protection-unit and
translation registers the routines leave; the section map and that code runs
on with the MMU on; the words below the kernel outside the map. QEMU has no
cache model, so a debugger traces the cache maintenance that the clean and
disable operations execute: lines and whole-cache operations, nothing on the
data cache while cache_deferred_bit is set.
"""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import case_of, check, line_addresses, main, place  # noqa: E402
import image_check  # noqa: E402
import section_map  # noqa: E402
from elftools.elf.elffile import ELFFile  # noqa: E402

# tests/cache/cache_harness.h
HARNESS_MAGIC = 0x48435654
HF_TTBCR, HF_PU_ACCESS_I, HF_TOP = 1, 2, 4
FILL_SP = 0xEEEEEEE8
KERNEL = 0x01008000
RANGES = [(0x00400004, 0x004000C1),    # unaligned at both ends
          (0x7FFFFFC4, 0x8000003D),    # across 0x80000000
          (0xFFFFFF85, 0x00000000)]    # up to the top line: the end is 4 GiB
TOP_WINDOW_KERNEL = 0xF8008000
TOP_MEGABYTE_KERNEL = 0x03008000

PHASES = {1: "identify_enable", 2: "identify_disable", 3: "identify_clean", 10: "enable",
          11: "clean_0", 12: "clean_1", 13: "clean_2", 14: "clean_deferred", 15: "disable",
          20: "top_window", 21: "top_megabyte"}
REGISTERS = ["r%d" % i for i in range(13)] + ["sp", "lr"]
PRESERVED = {"enable": ["r4", "r5", "r7", "r8", "sp"],
             "disable": ["r4", "r5", "r6", "r7", "r8", "r10", "r11", "sp", "lr"],
             "clean": ["r4", "r5", "r6", "r7", "r8", "sp", "lr"]}

SCTLR_M, SCTLR_A, SCTLR_CP15BEN, SCTLR_TRE = 0x1, 0x2, 0x20, 0x10000000

# processor_type_table: (enable, disable, clean) per row, None for a return.
V4MMU = ("v4mmu_cache_enable", "v4mmu_cache_disable", "v4mmu_cache_clean")
V5TEJ = ("v4mmu_cache_enable", "v4mmu_cache_disable", "v5tej_cache_clean")
ROWS = {
    1: (None, None, None),
    2: (None, None, None),
    3: ("v4mmu_cache_enable", "v4mmu_cache_disable", None),
    4: ("v3mpu_cache_enable", "v3mpu_cache_disable", "v3mpu_cache_clean"),
    5: ("v4mpu_cache_enable", "v4mpu_cache_disable", "v4mpu_cache_clean"),
    6: V5TEJ,
    7: (None, None, None),
    8: V4MMU, 9: V4MMU, 10: V4MMU,
    11: V5TEJ, 12: V5TEJ,
    13: ("fa526_cache_enable", "v4mmu_cache_disable", "fa526_cache_clean"),
    14: V4MMU, 15: V4MMU, 16: V5TEJ,
    17: ("v6_cache_enable", "v4mmu_cache_disable", "v6_cache_clean"),
    18: ("v7_cache_enable", "v7_cache_disable", "v7_cache_clean"),
    19: (None, None, None),
}

# Control-register bits each routine sets and clears (M only with a VMSA on
# ARMv7); the rest must stay.
ENABLE_BITS = {
    None: (0, 0),
    "v4mpu_cache_enable": (0x102D, 0),
    "v3mpu_cache_enable": (0x000D, 0),
    "v4mmu_cache_enable": (0x503D, 0),
    "v6_cache_enable": (0x40503D, SCTLR_A),
    "fa526_cache_enable": (0x100D, 0),
    "v7_cache_enable": (0x40503C, SCTLR_TRE | SCTLR_A),
}
OLDER_MMU_ENABLES = ("v4mmu_cache_enable", "v6_cache_enable", "fa526_cache_enable")
DISABLE_BITS = {None: 0, "v4mpu_cache_disable": 0x0D, "v3mpu_cache_disable": 0x0D,
                "v4mmu_cache_disable": 0x0D, "v7_cache_disable": 0x05}

# CP15 maintenance by (CRn, opc1, CRm, opc2).
MAINTENANCE = {
    (7, 0, 0, 0): "FLUSH_CACHE_V3", (7, 0, 5, 0): "ICIALLU", (7, 0, 5, 4): "CP15ISB",
    (7, 0, 5, 6): "BPIALL", (7, 0, 6, 0): "INVALIDATE_D", (7, 0, 7, 0): "INVALIDATE_ID",
    (7, 0, 10, 4): "CP15DSB", (7, 0, 14, 0): "CLEAN_INVALIDATE_D", (7, 0, 14, 1): "DCCIMVAC",
    (7, 0, 14, 2): "CLEAN_INVALIDATE_D_ENTRY", (7, 0, 14, 3): "TEST_CLEAN_INVALIDATE_D",
    (7, 0, 15, 0): "CLEAN_INVALIDATE_UNIFIED", (8, 0, 7, 0): "TLBIALL",
}
DATA_CACHE = {"FLUSH_CACHE_V3", "INVALIDATE_D", "INVALIDATE_ID", "CLEAN_INVALIDATE_D", "DCCIMVAC",
              "CLEAN_INVALIDATE_D_ENTRY", "TEST_CLEAN_INVALIDATE_D", "CLEAN_INVALIDATE_UNIFIED"}
CLEANS = DATA_CACHE - {"FLUSH_CACHE_V3", "INVALIDATE_D", "INVALIDATE_ID"}
ISB = 0xF57FF06F
# What makes the instruction fetches see the data, per clean routine.
INSTRUCTION_SIDE = {"v3mpu_cache_clean": "FLUSH_CACHE_V3"}

V7_PRESET = dict(sctlr_set=SCTLR_A | SCTLR_TRE, sctlr_clear=SCTLR_CP15BEN, ttbcr=0x32)


class Harness:
    """The built harness: its bytes, symbols and the CP15 maintenance
    instructions of the cache routines, where a debugger can stop."""

    def __init__(self, build_dir):
        target = os.path.join(build_dir, "target")
        with open(os.path.join(target, "cache-harness.bin"), "rb") as f:
            self.binary = f.read()
        elf_path = os.path.join(target, "cache-harness.elf")
        self.symbols = image_check.elf_symbols(elf_path)
        with open(elf_path, "rb") as f:
            text = ELFFile(f).get_section_by_name(".text")
            code, base = text.data(), text["sh_addr"]
        table = self.symbols["processor_type_table"]
        self.points = {}
        for address in range(self.symbols["cache_enable"], self.symbols["cache_ops_end"], 4):
            if table <= address < table + 19 * 20:
                continue
            word, = struct.unpack_from("<I", code, address - base)
            if word == ISB:
                self.points[address] = ("ISB", 0, 0xE)
            elif word & 0x0F000F10 == 0x0E000F10:      # MRC or MCR, coprocessor 15
                key = ((word >> 16) & 15, (word >> 21) & 7, word & 15, (word >> 5) & 7)
                if key in MAINTENANCE:
                    self.points[address] = (MAINTENANCE[key], (word >> 12) & 15, word >> 28)

    def sym(self, name):
        return self.symbols[name]

    def with_params(self, flags=0, kernel=KERNEL, sctlr_set=0, sctlr_clear=0, ttbcr=0, pu_access_i=0):
        data = bytearray(self.binary)
        ranges = [x for r in RANGES for x in r]
        struct.pack_into("<13I", data, self.sym("harness_params"), HARNESS_MAGIC, flags, kernel,
                         sctlr_set, sctlr_clear, ttbcr, pu_access_i, *ranges)
        return bytes(data)

    def trace_points(self):
        """Where a trace stops: each maintenance instruction, named by its
        address, and the start of each phase."""
        points = {address: "0x%x" % address for address in self.points}
        points[self.sym("harness_phase")] = "phase"
        return points


def passes(cond, cpsr):
    """Whether an instruction with condition cond executes under these flags:
    the debugger stops at one whatever its condition says."""
    n, z, c, v = (cpsr >> 31) & 1, (cpsr >> 30) & 1, (cpsr >> 29) & 1, (cpsr >> 28) & 1
    holds = [z, c, n, v, c and not z, n == v, not z and n == v][cond >> 1] if cond < 14 else True
    return bool(holds) != bool(cond & 1 and cond < 14)


class Run:
    """What one run of the harness said, and the maintenance it executed."""

    def __init__(self, harness, status, output, hits):
        self.status = status
        self.lines = []
        for line in output.splitlines():
            m = re.match(r"^cache-harness: (\S+)(.*)$", line.strip())
            if m:
                fields = {k: int(v, 16) if v.startswith("0x") else v
                          for k, v in re.findall(r"(\w+)=(\S+)", m.group(2))}
                self.lines.append((m.group(1), fields))
        # phase name -> [(operation, value)]
        self.trace = {}
        phase = None
        for point, regs in hits:
            if point == "phase":
                phase = PHASES.get(regs["r0"], "phase %d" % regs["r0"])
                self.trace.setdefault(phase, [])
            elif phase:
                name, rt, cond = harness.points[int(point, 16)]
                if passes(cond, regs["cpsr"]):
                    self.trace[phase].append((name, regs["r%d" % rt] if rt < 13 else 0))

    def all(self, word, phase=None):
        return [f for w, f in self.lines if w == word and (phase is None or f.get("phase") == phase)]

    def one(self, word, phase=None):
        found = self.all(word, phase)
        check(len(found) == 1, "the harness reported %d '%s' lines for %s" % (len(found), word, phase))
        return found[0]

    def operations(self, phase):
        check(phase in self.trace, "the trace has no phase %s" % phase)
        return self.trace[phase]


def run_harness(c, harness, cpu, **params):
    image = c.file("harness.bin")
    with open(image, "wb") as f:
        f.write(harness.with_params(**params))
    hits, status, output = c.traced(["-M", "none", "-cpu", cpu, "-m", "128"] + place(image, 0),
                                    harness.trace_points())
    c.say("(exit status %s)" % status)
    return Run(harness, status, output, hits)


def expect_bits(before, after, set_bits, clear_bits, fixed, what):
    want = (((before | set_bits) & ~clear_bits) & ~fixed) | (before & fixed)
    check(after == want, "%s: SCTLR 0x%08x, expected 0x%08x (from 0x%08x)" % (what, after, want, before))


def check_dispatch(r, harness, row):
    table = harness.sym("processor_type_table")
    for op, routine in zip(("enable", "disable", "clean"), ROWS[row]):
        d = [f for f in r.all("dispatch") if f["op"] == op]
        check(len(d) == 1, "no dispatch line for %s" % op)
        check(d[0]["row"] == table + 20 * (row - 1), "%s: the dispatcher left r12 at row %s, expected row %d"
              % (op, (d[0]["row"] - table) / 20 + 1, row))
        check(d[0]["routine"] == (routine or "none"),
              "%s: the slot reached %s, expected %s" % (op, d[0]["routine"], routine or "a return"))


def check_registers(r, harness, phase, op, inputs):
    regs = r.one("regs", phase)
    start = {name: int(("%x" % n) * 8, 16) for n, name in enumerate(REGISTERS[:13])}
    start.update(r0=inputs[0], r1=inputs[1], r4=inputs[2], sp=FILL_SP, lr=harness.sym("harness_returned"))
    for name in PRESERVED[op]:
        check(regs[name] == start[name],
              "%s: %s came back 0x%08x, not 0x%08x" % (phase, name, regs[name], start[name]))


def check_enable_state(r, routine, fixed):
    """The registers as the enable routine left them; whether it built a map."""
    before, after = r.one("state", "before"), r.one("state", "enable")
    set_bits, clear_bits = ENABLE_BITS[routine]
    vmsa = routine == "v7_cache_enable" and after["id_mmfr0"] & 0xF
    if vmsa:
        set_bits |= SCTLR_M
    expect_bits(before["sctlr"], after["sctlr"], set_bits, clear_bits, fixed, "enable")
    table = section_map.table_address(KERNEL)
    if routine in OLDER_MMU_ENABLES:
        check(after["ttbr0"] == table and after["dacr"] == 0xFFFFFFFF,
              "TTBR0 0x%x, DACR 0x%x: expected the map and every domain manager" % (after["ttbr0"], after["dacr"]))
    elif vmsa:
        check(after["ttbr0"] == table, "TTBR0 is 0x%x, not the map" % after["ttbr0"])
        check(after["dacr"] == 0xFFFFFFFD, "DACR is 0x%x, not domain 0 client" % after["dacr"])
        want = before["ttbcr"] & ~0x80000017
        check(after["ttbcr"] == want, "TTBCR is 0x%x, expected 0x%x" % (after["ttbcr"], want))
    elif routine == "v4mpu_cache_enable":
        for k, v in (("region7_d", 0x3F), ("region7_i", 0x3F), ("cacheable_d", 0x80), ("cacheable_i", 0x80),
                     ("write_buffer", 0x80), ("access_d", 0xC000), ("access_i", 0xC000)):
            check(after[k] == v, "%s is 0x%x, expected 0x%x" % (k, after[k], v))
    elif routine == "v3mpu_cache_enable":
        for k, v in (("region7_d", 0x3F), ("cacheable_d", 0x80), ("write_buffer", 0x80), ("access_d", 0xC000),
                     ("cacheable_i", before["cacheable_i"]), ("access_i", before["access_i"])):
            check(after[k] == v, "%s is 0x%x, expected 0x%x" % (k, after[k], v))
    return bool(vmsa) or routine in OLDER_MMU_ENABLES


def check_map(r, phase, kernel, code_address, ram_bits, guard_table=None):
    want = section_map.runs(section_map.entries(kernel, code_address, ram_bits))
    got = [(f["first"], f["last"], f["attr"]) for f in r.all("run", phase)]
    table = r.one("map", phase)["table"]
    check(table == section_map.table_address(kernel), "%s: the map is at 0x%x" % (phase, table))
    check(got == want, "%s: section map %s, expected %s" % (phase, section_map.describe(got),
                                                             section_map.describe(want)))
    check_guard(r, phase, guard_table)


def check_guard(r, phase, table_words):
    g = r.one("guard", phase)
    check(g["below"] == 0 and g["above"] == 0,
          "%s: %d words below the table and %d above it changed" % (phase, g["below"], g["above"]))
    if table_words is not None:
        check(g["table"] == table_words, "%s: %d words where the table would go changed" % (phase, g["table"]))


def check_cleans(r, routine, ctr, whole_cache):
    for n, (start, end) in enumerate(RANGES):
        ops = r.operations("clean_%d" % n)
        names = [o for o, _ in ops]
        if routine is None:
            check(not ops, "clean_%d: a return slot ran %s" % (n, names))
            continue
        check(DATA_CACHE & set(names), "clean_%d: no data-cache operation: %s" % (n, names))
        check(INSTRUCTION_SIDE.get(routine, "ICIALLU") in names,
              "clean_%d: the instruction side is not made to see the data: %s" % (n, names))
        if routine == "v7_cache_clean" and whole_cache:
            check("CLEAN_INVALIDATE_D" in names and "DCCIMVAC" not in names,
                  "clean_%d: ID_MMFR1 asks for whole-cache operations: %s" % (n, names))
        elif routine == "v7_cache_clean":
            line = 4 << ((ctr >> 16) & 0xF)
            got = [v for o, v in ops if o == "DCCIMVAC"]
            want = line_addresses(start, end, line)
            check(got == want, "clean_%d of [0x%x, 0x%x): lines %s, expected %s"
                  % (n, start, end, [hex(x) for x in got], [hex(x) for x in want]))
        elif routine == "v4mpu_cache_clean":
            got = [v for o, v in ops if o == "CLEAN_INVALIDATE_D_ENTRY"]
            want = [(i << 26) | (s << 5) for s in range(7, -1, -1) for i in range(63, -1, -1)]
            check(got == want, "clean_%d: %d entries cleaned, not every index of every segment" % (n, len(got)))
    # While the caches are not on yet, nothing touches the data cache; ARMv6
    # and ARMv7 still invalidate the instruction cache and drain.
    names = [o for o, _ in r.operations("clean_deferred")]
    check(not DATA_CACHE & set(names), "deferred clean: data-cache work %s" % names)
    if routine in ("v6_cache_clean", "v7_cache_clean"):
        check("ICIALLU" in names and "CP15DSB" in names, "deferred clean: no instruction-cache work: %s" % names)
    else:
        check(not names, "deferred clean: %s" % names)


def cache_case(c, cpu, row, fixed=0, whole_cache=False, top=False, midr=None, **preset):
    harness = Harness(c.build.dir)
    flags = (HF_TTBCR if "ttbcr" in preset else 0) | (HF_PU_ACCESS_I if "pu_access_i" in preset else 0)
    flags |= HF_TOP if top else 0
    r = run_harness(c, harness, cpu + (",midr=0x%08x" % midr if midr else ""), flags=flags, **preset)
    check(not r.all("exception"), "exception in the harness: %s" % r.all("exception"))
    check(r.all("done") and r.status == 0, "the harness did not finish (status %s)" % r.status)
    if midr:
        check(r.one("start")["midr"] == midr, "the MIDR override did not take")
    check_dispatch(r, harness, row)
    enable, disable, clean = ROWS[row]

    check_registers(r, harness, "enable", "enable", (0, 0x11111111, KERNEL))
    for n, (start, end) in enumerate(RANGES):
        check_registers(r, harness, "clean_%d" % n, "clean", (start, end, KERNEL))
    check_registers(r, harness, "clean_deferred", "clean", (RANGES[0][0], RANGES[0][1], KERNEL | 1))
    check_registers(r, harness, "disable", "disable", (0, 0x11111111, KERNEL))

    mapped = check_enable_state(r, enable, fixed)
    if mapped:
        bits = section_map.RAM_BITS_V7 if enable == "v7_cache_enable" else section_map.RAM_BITS_OLDER
        check_map(r, "enable", KERNEL, harness.sym("build_section_map"), bits)
    else:
        check(not r.all("run", "enable"), "a map was reported where none is built")
        check_guard(r, "enable", 0)
    check_cleans(r, clean, r.one("start")["ctr"], whole_cache)
    if preset.get("sctlr_clear", 0) & SCTLR_CP15BEN and clean == "v7_cache_clean":
        check(r.one("state", "clean_deferred")["sctlr"] & SCTLR_CP15BEN,
              "the deferred clean left the CP15 barriers off")
        check("ISB" in [o for o, _ in r.operations("clean_deferred")], "no ISB after the CP15 barriers came on")

    before = r.one("state", "clean_deferred")["sctlr"]
    expect_bits(before, r.one("state", "disable")["sctlr"], 0, DISABLE_BITS[disable], fixed, "disable")
    names = [o for o, _ in r.operations("disable")]
    check(not CLEANS & set(names), "the disable cleaned: %s" % names)

    if top:
        # A window that would pass 4 GiB ends there; code in the last
        # megabyte has no next one, and nothing is written past the map.
        check_map(r, "top_window", TOP_WINDOW_KERNEL, harness.sym("build_section_map"), section_map.RAM_BITS_V7)
        check_map(r, "top_megabyte", TOP_MEGABYTE_KERNEL, 0xFFF00000 + harness.sym("build_section_map"),
                  section_map.RAM_BITS_V7)


# Every ARM core model of qemu-system-arm that runs A32 code (the Cortex-M
# models run only Thumb), each reaching its row of the table.
for _cpu, _row in [("arm926", 6), ("arm1026", 16), ("arm1136", 17), ("arm1136-r2", 17),
                   ("sa1100", 8), ("sa1110", 9), ("ti925t", 14)] + \
        [(p, 15) for p in ("pxa250", "pxa255", "pxa260", "pxa261", "pxa262", "pxa270", "pxa270-a0", "pxa270-a1",
                           "pxa270-b0", "pxa270-b1", "pxa270-c0", "pxa270-c5")]:
    case_of(_cpu.replace("-", "_"), cache_case, _cpu, _row)
# QEMU's arm946 keeps SCTLR.M at 0: its protection unit never comes on.
case_of("arm946", cache_case, "arm946", 5, fixed=SCTLR_M)
# ARMv6K: the CPUID scheme takes them to the ARMv7 row, and ID_MMFR1 asks for
# whole-cache maintenance. Bit 5 of their control register, CP15BEN on
# ARMv7, reads as one, as in QEMU's arm1176; its arm11mpcore starts with the
# whole register 0, so the case sets the bit first.
case_of("arm1176", cache_case, "arm1176", 18, whole_cache=True, sctlr_set=SCTLR_A | SCTLR_TRE, ttbcr=0x32)
case_of("arm11mpcore", cache_case, "arm11mpcore", 18, whole_cache=True,
             sctlr_set=SCTLR_A | SCTLR_TRE | SCTLR_CP15BEN, ttbcr=0x32)
for _cpu in ("cortex-a7", "cortex-a8", "cortex-a9", "max"):
    case_of(_cpu.replace("-", "_"), cache_case, _cpu, 18, **V7_PRESET)
# Long descriptors on at the start: the enable goes back to short ones.
case_of("cortex_a15", cache_case, "cortex-a15", 18, top=True, sctlr_set=SCTLR_A | SCTLR_TRE,
             sctlr_clear=SCTLR_CP15BEN, ttbcr=0x80000002)
# ARMv7 without a VMSA: no map, the MMU as it was.
for _cpu in ("cortex-r5", "cortex-r5f"):
    case_of(_cpu.replace("-", "_"), cache_case, _cpu, 18, sctlr_set=SCTLR_A, sctlr_clear=SCTLR_CP15BEN)

# The rows without a core model of their own, through a MIDR override on the
# nearest model: a return row on a Cortex-A15, the others on a core of the
# family whose routines they choose.
case_of("midr_row01_arm610", cache_case, "cortex-a15", 1, midr=0x41560610)
case_of("midr_row02_arm7", cache_case, "cortex-a15", 2, midr=0x41007100)
case_of("midr_row03_arm720t", cache_case, "ti925t", 3, midr=0x41807200)
# The ARMv3 unit is unified: the arm946's separate instruction side is opened
# for it beforehand.
case_of("midr_row04_arm740t", cache_case, "arm946", 4, midr=0x41807400, fixed=SCTLR_M, pu_access_i=0xC000)
case_of("midr_row07_older_arm7", cache_case, "cortex-a15", 7, midr=0x41007700)
case_of("midr_row10_feroceon", cache_case, "arm926", 10, midr=0x56056901)
case_of("midr_row11_feroceon", cache_case, "arm926", 11, midr=0x56158010)
case_of("midr_row12_feroceon", cache_case, "arm926", 12, midr=0x56456131)
case_of("midr_row13_fa526", cache_case, "arm926", 13, midr=0x66015261)
case_of("midr_row19_unknown", cache_case, "cortex-a15", 19, midr=0x4104A000)


if __name__ == "__main__":
    sys.exit(main())
