#!/usr/bin/env python3
"""Boot tests: the image started in qemu-system-arm by QEMU's own loader, by
a test boot loader of ours in every processor mode, and by U-Boot, with the
probe kernel reporting how it was entered."""
import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import (PROBE_WORK_SIZE, RAM, booted, case, case_of, check, device_tree, expect,  # noqa: E402
                 expect_section_map, line_addresses, main, place, virt, zeros)
import firmware  # noqa: E402
import handover  # noqa: E402
import image_check  # noqa: E402
import tovra_pack  # noqa: E402

MiB = 1 << 20
SMALL = 16 * 1024        # ends below the start-up code: the image runs in place
LARGE = 4 * MiB          # reaches over the image: it moves itself
QEMU_KERNEL_LOAD = RAM + 0x10000
KERNEL = RAM + 0x8000
MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17, "und": 0x1B, "sys": 0x1F}
SEMIHOSTING_LINE = "semihosting request: enter SVC mode"
WATCH = 256              # bytes of the image's copy the probe looks at


def moved(image, report, kernel_address, load_address):
    """Whether the image left a copy of itself at the place it moves to (the
    probe watched it: see watch_for)."""
    src = image.source(load_address)
    want = zlib.crc32(image.data[src:src + WATCH])
    check(report["watch.address"] == image.destination(kernel_address), "the probe watched the wrong place")
    return report["watch.crc"] == want


def watch_for(kernel_size, kernel_address):
    """The start of the place the image moves to: it depends only on the
    kernel's address and size."""
    return ((kernel_address + kernel_size + 0x900) & ~0xFF, WATCH)


def expect_svc_with_interrupts_masked(report):
    cpsr = report["entered.cpsr"]
    check(cpsr & 0x1F == 0x13, "the kernel was entered in mode 0x%x, not SVC" % (cpsr & 0x1F))
    check(cpsr & 0xC0 == 0xC0, "IRQ and FIQ are not masked (cpsr 0x%x)" % cpsr)


# QEMU's own loader puts the image at RAM + 0x10000 and enters it in SVC.
def qemu_kernel(c, cpu, size, relocates):
    image = c.probe_image(size, watch=watch_for(size, KERNEL))
    status, out = c.qemu(virt(cpu) + ["-kernel", image.path])
    r = booted(c, status, out)
    expect(r, "entered.r1", 0xFFFFFFFF)
    expect(r, "entered.r2", RAM + 128 * MiB)     # where QEMU put its tree
    expect(r, "entered.pc", KERNEL)
    expect_svc_with_interrupts_masked(r)
    check(moved(image, r, KERNEL, QEMU_KERNEL_LOAD) == relocates,
          "the image %s itself" % ("did not move" if relocates else "moved"))
    # The caches came on at once, before any move.
    expect_section_map(r, KERNEL, QEMU_KERNEL_LOAD + image.sym("build_section_map"))


for _cpu in ("cortex-a15", "cortex-a7"):
    case_of("qemu_kernel_%s_in_place" % _cpu.replace("-", "_"), qemu_kernel, _cpu, SMALL, relocates=False)
    case_of("qemu_kernel_%s_relocated" % _cpu.replace("-", "_"), qemu_kernel, _cpu, LARGE, relocates=True)


# The test boot loader: the image at a chosen place, entered at offset 0 or
# 0x20 in each mode a boot loader may use, with chosen r1 and r2. IRQ and
# FIQ are left unmasked: the image masks them itself.
LOADED_AT = RAM + 8 * MiB


def entered_by_loader(c, mode, offset=0, r1=0x12345678, r2=RAM, size=SMALL):
    image = c.probe_image(size)
    loader = c.loader(LOADED_AT + offset, psr=MODES[mode], r1=r1, r2=r2)
    status, out = c.qemu(virt() + ["-bios", loader] + place(image.path, LOADED_AT))
    r = booted(c, status, out)
    expect(r, "entered.r1", r1)
    expect(r, "entered.r2", r2)
    expect(r, "entered.pc", KERNEL)
    expect_svc_with_interrupts_masked(r)
    requests = sum(SEMIHOSTING_LINE in line for line in r.loader_lines)
    want = 1 if mode == "usr" else 0
    check(requests == want, "%d semihosting requests in %s mode, expected %d" % (requests, mode, want))
    expect_section_map(r, KERNEL, LOADED_AT + image.sym("build_section_map"))
    return r


for _mode in MODES:
    case_of("loader_%s_offset_0" % _mode, entered_by_loader, _mode)
# Entered at 0x20, with boot data in r2 that is no device tree.
for _mode in ("svc", "fiq"):
    case_of("loader_%s_offset_20" % _mode, entered_by_loader, _mode, offset=0x20, r2=0x4ABCDEF4)


# Relocation boundaries. A tree of our own puts RAM at 0x44000000 only, so
# the kernel goes to 0x44008000, above an image loaded below that.
BOUNDARY_RAM = 0x44000000
TREE_AT = RAM + 0x0F000000


def tree(c, base, size, padding=0):
    """A tree with one memory node, of size bytes at base."""
    return device_tree(c.file("tree.dtb"), '/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n'
                       '  memory@%x { device_type = "memory"; reg = <0x%x 0x%x>; };\n};\n' % (base, base, size),
                       padding)


def boundary(c, below):
    kernel = BOUNDARY_RAM + 0x8000
    image = c.probe_image(SMALL, watch=watch_for(SMALL, kernel))
    # The kernel exactly 16 KiB above the heap's end, or 8 bytes short of it.
    load = kernel - 0x4000 - image.heap_end + (8 if below else 0)
    dtb = tree(c, BOUNDARY_RAM, 0x04000000)
    loader = c.loader(load, r1=7, r2=TREE_AT)
    status, out = c.qemu(virt() + ["-bios", loader] + place(image.path, load) + place(dtb, TREE_AT))
    r = booted(c, status, out)
    expect(r, "entered.pc", kernel)
    check(moved(image, r, kernel, load) == below,
          "the image %s itself" % ("did not move" if below else "moved"))
    # The kernel lies in the deferred-cache window: the caches came on after
    # the move, from the copy when there was one. The image's megabyte lies
    # below the RAM window.
    base = image.moved_base(kernel, load) if below else load
    expect_section_map(r, kernel, base + image.sym("build_section_map"))


case_of("relocation_kernel_at_heap_end_plus_16k_stays", boundary, below=False)
case_of("relocation_kernel_just_below_moves", boundary, below=True)


# The deferred-cache window: with the kernel above P, the program counter
# as the window test reads it, and below H = BSS end + 1 MiB + 16 KiB - 8,
# the caches come on only after a possible move; at P and at H, and outside,
# at once. The tree puts RAM, and so the kernel, at 0x44008000; the image is
# loaded so that the kernel lands on the edge. cache_enable is traced
# through the gdb stub: its caller tells when the caches came on. At the
# lower edge the image also moves, and the section map shows whether the
# original or the copy built it.
WINDOW_KERNEL = BOUNDARY_RAM + 0x8000


def window_edge(c, edge, offset, deferred):
    image = c.probe_image(SMALL, watch=watch_for(SMALL, WINDOW_KERNEL))
    if edge == "P":
        # cache_window_test reads the program counter, 8 bytes ahead of it.
        load = WINDOW_KERNEL - offset - (image.sym("cache_window_test") + 8)
    else:
        load = WINDOW_KERNEL - offset - (image.bss_end + MiB + 0x4000 - 8)
    dtb = tree(c, BOUNDARY_RAM, 0x04000000)
    loader = c.loader(load, r1=7, r2=TREE_AT)
    copy = image.moved_base(WINDOW_KERNEL, load)
    points = {base + image.sym("cache_enable"): "enable" for base in (load, copy)}
    # Nothing is noted once the image enters the kernel, which may lie where
    # the image was.
    hits, status, out = c.traced(virt() + ["-bios", loader] + place(image.path, load) + place(dtb, TREE_AT),
                                 points, until=[base + image.sym("jump_to_kernel") for base in (load, copy)])
    r = booted(c, status, out)
    expect(r, "entered.pc", WINDOW_KERNEL)
    relocated = moved(image, r, WINDOW_KERNEL, load)
    check(relocated == (edge == "P"), "the image %s itself" % ("moved" if relocated else "did not move"))
    calls = [regs["lr"] for name, regs in hits if name == "enable"]
    check(len(calls) == 1, "cache_enable was called %d times" % len(calls))
    at_once = load + image.sym("boot_entry") <= calls[0] <= load + image.sym("boot_restart")
    check(at_once != deferred, "the caches came on %s, expected %s (kernel at %s%+d)"
          % ("at once" if at_once else "late", "late" if deferred else "at once", edge, offset))
    base = copy if relocated and deferred else load
    expect_section_map(r, WINDOW_KERNEL, base + image.sym("build_section_map"))


for _name, _edge, _offset, _deferred in [("p", "P", 0, False), ("p_plus_4", "P", 4, True),
                                         ("h_minus_4", "H", -4, True), ("h", "H", 0, False),
                                         ("h_plus_4", "H", 4, False)]:
    case_of("cache_window_kernel_at_" + _name, window_edge, _edge, _offset, _deferred)


def kernel_ending_at_fixup(c, extra):
    load = RAM + 1 * MiB
    # The code before the payload does not depend on it: read its layout off
    # a first pack.
    first = c.probe_image(SMALL, name="layout.img")
    probe_size = load + first.sym("boot_fixup_and_decompress") - KERNEL + extra
    # The kernel's last word lands on the image's code before the fix-up.
    # Nothing read after the decode may lie there: taken for the distance to
    # the size word, this one would make the kernel's clean cover a wrong
    # range, which only a trace shows (QEMU has no cache model and reads
    # unassigned memory as zeros).
    image = c.probe_image(probe_size, watch=watch_for(probe_size, KERNEL), tail=struct.pack("<I", 0x80000000))
    loader = c.loader(load, r2=RAM)
    bases = [load, image.moved_base(KERNEL, load)] if extra else [load]
    hits, status, out = c.traced(virt() + ["-bios", loader] + place(image.path, load),
                                 {base + image.sym("cache_clean_range"): "clean" for base in bases})
    r = booted(c, status, out)
    check(moved(image, r, KERNEL, load) == (extra > 0),
          "the image %s itself" % ("did not move" if extra else "moved"))
    cleans = [(regs["r0"], regs["r1"]) for name, regs in hits if name == "clean"]
    check(cleans and cleans[-1] == (KERNEL, KERNEL + probe_size),
          "the kernel's clean covered %s, not [0x%x, 0x%x)"
          % (["[0x%x, 0x%x)" % clean for clean in cleans[-1:]], KERNEL, KERNEL + probe_size))


case_of("relocation_kernel_ending_at_fixup_stays", kernel_ending_at_fixup, 0)
case_of("relocation_kernel_one_byte_longer_moves", kernel_ending_at_fixup, 1)


# BSS is cleared up to its end and no further: the boot stack starts there.
# The memory behind the image is filled with a pattern first; afterwards the
# last BSS word holds the heap's restart point, the stack's lowest word its
# guard, and the pattern lies untouched above them.
@case
def bss_clear_stops_at_its_end(c):
    image = c.probe_image_watching(SMALL, lambda im: (LOADED_AT + im.bss_end - 4, 20))
    fill = c.file("pattern.bin")
    with open(fill, "wb") as f:
        f.write(b"\xa5" * (image.bss_end - image.sym("image_end") + 64))
    loader = c.loader(LOADED_AT, r2=RAM)
    status, out = c.qemu(virt() + ["-bios", loader] + place(image.path, LOADED_AT)
                         + place(fill, LOADED_AT + image.sym("image_end")))
    r = booted(c, status, out)
    want = struct.pack("<II", LOADED_AT + image.stack_end, 0x000A0DFF) + b"\xa5" * 12
    expect(r, "watch.crc", zlib.crc32(want))


# An image at its link address, 0, does not move: its global offset table is
# used as stored. Only -M none has RAM at 0; it has no UART either.
@case
def runs_at_its_link_address(c):
    got = lambda im: (im.sym("global_offset_table"), 40)
    image = c.probe_image_watching(SMALL, got, semihosting_output=True)
    dtb = tree(c, 0x01000000, 0x01000000)   # the kernel goes to 0x01008000, far above
    loader = c.loader(0, r2=0x00200000, quiet=True, stack=0x00300000)
    status, out = c.qemu(["-M", "none", "-cpu", "cortex-a15", "-m", "64"]
                         + place(image.path, 0) + place(loader, 0x00100000) + place(dtb, 0x00200000)
                         + ["-device", "loader,addr=0x00100000,cpu-num=0"])
    r = booted(c, status, out)
    expect(r, "entered.pc", 0x01008000)
    table = image.sym("global_offset_table")
    expect(r, "watch.crc", zlib.crc32(image.data[table:table + 40]))
    # Its code's megabytes, 0 and 1, lie below the RAM window.
    expect_section_map(r, 0x01008000, image.sym("build_section_map"))


# The memory start follows the boot loader's tree: RAM only at 0x50000000,
# well away from the 128 MiB guess of 0x40000000.
@case
def memory_start_from_the_tree(c):
    image = c.probe_image(SMALL)
    dtb = tree(c, 0x50000000, 0x08000000)
    loader = c.loader(LOADED_AT, r1=1, r2=TREE_AT)
    status, out = c.qemu(virt() + ["-bios", loader] + place(image.path, LOADED_AT) + place(dtb, TREE_AT))
    r = booted(c, status, out)
    expect(r, "entered.pc", 0x50008000)
    expect(r, "entered.r2", TREE_AT)
    # The code's two megabytes, far below the RAM window, are cacheable too.
    expect_section_map(r, 0x50008000, LOADED_AT + image.sym("build_section_map"))


# HYP mode: the image leaves its stub behind, works in SVC, and enters the
# kernel in HYP through its hand-over vectors (in the copy when it moved).
def expect_hyp_handover(r, image, base):
    check(r["entered.cpsr"] & 0x1F == 0x1A, "the kernel was not entered in HYP mode")
    expect(r, "hyp.hvbar", base + image.sym("hyp_handover_vectors"))
    for register in ("hcr", "hcptr", "hstr"):
        expect(r, "hyp." + register, 0)
    expect(r, "hyp.vpidr", r["system.midr"])
    expect(r, "hyp.vmpidr", r["system.mpidr"])
    if r["system.id_pfr1"] >> 28:
        check(r["hyp.icc_hsre"] & 1, "system-register access to the GIC is off in HYP mode")
        expect(r, "hyp.ich_hcr", 0)


def hyp_entry(c, gic, size):
    image = c.probe_image(size, watch=watch_for(size, KERNEL))
    status, out = c.qemu(virt(options="virtualization=on,gic-version=%d" % gic) + ["-kernel", image.path])
    r = booted(c, status, out)
    relocated = moved(image, r, KERNEL, QEMU_KERNEL_LOAD)
    check(relocated == (size == LARGE), "the image moved, or did not, against the rule")
    base = image.moved_base(KERNEL, QEMU_KERNEL_LOAD) if relocated else QEMU_KERNEL_LOAD
    expect_hyp_handover(r, image, base)
    # The exception into HYP mode masks A, I and F by itself, so this holds
    # whatever masks the image had in SVC mode; hyp_from_loader_* see those.
    check(r["entered.cpsr"] & 0x1C0 == 0x1C0, "A, I and F are not masked")
    expect_section_map(r, KERNEL, QEMU_KERNEL_LOAD + image.sym("build_section_map"))


case_of("hyp_gicv2_in_place", hyp_entry, 2, SMALL)
case_of("hyp_gicv2_relocated", hyp_entry, 2, LARGE)
case_of("hyp_gicv3_relocated", hyp_entry, 3, LARGE)


# The stub's hypercall interface, driven by a harness of its own.
@case
def hyp_stub_hypercalls(c):
    harness = os.path.join(c.build.dir, "target", "hyp-harness.bin")
    status, out = c.qemu(virt(options="virtualization=on") + ["-bios", harness])
    check("hyp-harness: failures=0x00000000" in out and status == 0, "the hypercall interface failed")


# HYP mode from our own loader, which first puts values other than QEMU's
# reset ones into every register that the stub must set, sets the control
# bits that it must clear, and unmasks A, I and F (hyp_dirty in
# tests/loader/loader.S): each value the kernel finds shows one of the
# stub's writes. Two writes cannot show there and are traced through the
# gdb stub instead: QEMU's ICC_HSRE reads 0xF whatever is written, and the
# cache routines set SCTLR.CP15BEN again later.
SCTLR_STUB_CLEARS = (1 << 7) | (1 << 8) | (1 << 19) | (1 << 20)  # ITD, SED, WXN, UWXN
SCTLR_CP15BEN = 1 << 5
ICC_HSRE_SRE_ENABLE = 0x9
# CP15 coordinates (opc1, CRn, CRm, opc2) of the writes traced.
STUB_WRITES = {"sctlr": (0, 1, 0, 0), "icc_hsre": (4, 12, 9, 5), "ich_hcr": (4, 12, 11, 0)}
PSR_AIF = 0x1C0


def loader_hyp_registers(r):
    """The registers as the loader left them, read back after its writes."""
    lines = [line for line in r.loader_lines if line.startswith("hyp-registers")]
    check(len(lines) == 1, "the loader did not report its HYP registers")
    return {k: int(v, 16) for k, v in re.findall(r"(\w+)=0x([0-9a-f]+)", lines[0])}


def expect_stub_registers(r, left):
    """The kernel finds each register that the stub sets as the stub must
    leave it, where the loader had left another value."""
    want = {"hcr": 0, "hcptr": 0, "hstr": 0, "hsctlr": 0,
            "hdcr": left["hdcr"] & 0x1F,        # the counters outside HYP are kept
            "vpidr": r["system.midr"], "vmpidr": r["system.mpidr"]}
    if "ich_hcr" in left:
        want["ich_hcr"] = 0
    for name, value in want.items():
        check(left[name] != value, "the loader left %s at 0x%x already: the check cannot fail" % (name, value))
        expect(r, "hyp." + name, value)
    check(left["sctlr"] & SCTLR_STUB_CLEARS == SCTLR_STUB_CLEARS, "the loader did not set ITD, SED, WXN and UWXN")
    check(r["system.sctlr"] & SCTLR_STUB_CLEARS == 0,
          "SCTLR is 0x%x: ITD, SED, WXN or UWXN still set" % r["system.sctlr"])
    # The exception into HYP mode masks A, I and F of the kernel's CPSR by
    # itself; SPSR_hyp keeps the CPSR of the SVC mode that made the
    # hand-over call, with the masks the image set when it left HYP mode.
    check(left["cpsr"] & PSR_AIF == 0, "the loader did not unmask A, I and F")
    spsr = r["hyp.spsr"]
    check(spsr & 0x1F == 0x13, "the hand-over call was made in mode 0x%x, not SVC" % (spsr & 0x1F))
    check(spsr & PSR_AIF == PSR_AIF, "SVC mode ran with A, I or F unmasked (CPSR 0x%x)" % spsr)


def expect_stub_writes(hits, gic_registers):
    """What minihyp_setup wrote, as traced: CP15 barriers on in SCTLR; with
    GIC system registers SRE and Enable in ICC_HSRE and the virtual
    interface off; without them, no GIC register written at all."""
    written = {}
    for name, regs in hits:
        register, _, source = name.partition(":")
        if register in STUB_WRITES:
            written.setdefault(register, []).append(regs["r" + source])
    sctlr = written.get("sctlr", [])
    check(len(sctlr) == 1 and sctlr[0] & SCTLR_CP15BEN, "SCTLR writes %s: CP15BEN not set" % list(map(hex, sctlr)))
    if gic_registers:
        hsre = written.get("icc_hsre", [])
        check(len(hsre) == 1 and hsre[0] & ICC_HSRE_SRE_ENABLE == ICC_HSRE_SRE_ENABLE,
              "ICC_HSRE writes %s: SRE or Enable not set" % list(map(hex, hsre)))
        check(written.get("ich_hcr") == [0], "ICH_HCR writes %s, expected one of 0" % written.get("ich_hcr"))
    else:
        check(not written.get("icc_hsre") and not written.get("ich_hcr"), "a GIC system register was written")


def stub_write_points(image, load):
    """Breakpoints at minihyp_setup's writes of STUB_WRITES, named
    register:source register."""
    points = {}
    for name, register in STUB_WRITES.items():
        for address, source in image.writes_of("minihyp_setup", "minihyp_set_vector_base", register):
            points[load + address] = "%s:%d" % (name, source)
    return points


def hyp_from_loader(c, gic, size, load):
    image = c.probe_image(size, watch=watch_for(size, KERNEL))
    loader = c.loader(load, psr=0x1A, r1=5, r2=RAM, hyp_dirty=True)
    hits, status, out = c.traced(virt(options="virtualization=on,gic-version=%d" % gic)
                                 + ["-bios", loader] + place(image.path, load), stub_write_points(image, load))
    r = booted(c, status, out)
    expect(r, "entered.r1", 5)
    expect(r, "entered.pc", KERNEL)
    relocated = moved(image, r, KERNEL, load)
    check(relocated == (size == LARGE), "the image moved, or did not, against the rule")
    expect_hyp_handover(r, image, image.moved_base(KERNEL, load) if relocated else load)
    left = loader_hyp_registers(r)
    expect_stub_registers(r, left)
    expect_stub_writes(hits, gic == 3)


case_of("hyp_from_loader_gicv2_in_place", hyp_from_loader, 2, SMALL, LOADED_AT)
case_of("hyp_from_loader_gicv3_relocated", hyp_from_loader, 3, LARGE, RAM + 2 * MiB)


# firmware_reentry, entered as the firmware boot stub does after leaving boot
# services: kernel address, tree and its size; SVC or HYP, MMU on or off.
REENTRY_KERNEL = RAM + 32 * MiB + 0x8000
LOADER_TABLES = 0x5FF00000


# QEMU has no cache model: the two cleans that firmware_reentry makes before
# it joins the boot-loader path are traced through the gdb stub, each call of
# cache_clean_range and each data-cache line it cleans.
DCCIMVAC = (0, 7, 14, 1)
CORTEX_A15_LINE = 64     # CTR.DminLine 4: the smallest data-cache line


def reentry_cleans(hits):
    """[(start, end, cache_deferred_bit, [lines cleaned])] of each call."""
    cleans = []
    for name, regs in hits:
        if name == "clean":
            cleans.append((regs["r0"], regs["r1"], regs["r4"] & 1, []))
        elif name.startswith("line:"):
            check(cleans, "a line was cleaned outside cache_clean_range")
            cleans[-1][3].append(regs["r" + name.partition(":")[2]])
    return cleans


def expect_reentry_cleans(hits, image, dtb_size, deferred):
    """The code that may run with the MMU off, from cache_dispatch to the end
    of firmware_reentry, is cleaned whole while cache_deferred_bit is clear;
    then the whole device tree, line by line unless the caches are still to
    come on (deferred)."""
    cleans = reentry_cleans(hits)
    want = [(LOADED_AT + image.sym("cache_dispatch"), LOADED_AT + image.sym("firmware_reentry_end"), 0),
            (TREE_AT, TREE_AT + dtb_size, 1 if deferred else 0)]
    got = [clean[:3] for clean in cleans]
    check(got == want, "firmware_reentry cleaned %s, expected %s"
          % (["[0x%x, 0x%x) bit %d" % g for g in got], ["[0x%x, 0x%x) bit %d" % w for w in want]))
    for start, end, bit, lines in cleans:
        expected = [] if bit else line_addresses(start, end, CORTEX_A15_LINE)
        check(lines == expected, "the clean of [0x%x, 0x%x) reached lines %s, expected %s"
              % (start, end, [hex(x) for x in lines], [hex(x) for x in expected]))


def reentry_trace_points(image):
    points = {LOADED_AT + image.sym("cache_clean_range"): "clean"}
    for address, source in image.writes_of("cache_clean_range", "cache_ops_end", DCCIMVAC):
        points[LOADED_AT + address] = "line:%d" % source
    return points


def reentry(c, hyp, mmu):
    image = c.probe_image(LARGE)
    dtb = tree(c, RAM, 0x20000000)
    psr = 0x1A if hyp else 0x93          # SVC with IRQ masked, FIQ not
    # In HYP with the HYP MMU off the image installs its stub: the loader
    # leaves other values than the reset ones in what the stub must set.
    loader = c.loader(LOADED_AT + image.sym("firmware_reentry"), psr=psr, r0=REENTRY_KERNEL,
                      r1=TREE_AT, r2=os.path.getsize(dtb), mmu=mmu, tables=LOADER_TABLES,
                      hyp_dirty=hyp and not mmu)
    hits, status, out = c.traced(virt(options="virtualization=on" if hyp else "")
                                 + ["-bios", loader] + place(image.path, LOADED_AT) + place(dtb, TREE_AT),
                                 reentry_trace_points(image),
                                 until=[LOADED_AT + image.sym("boot_fixup_and_decompress")])
    r = booted(c, status, out)
    expect_reentry_cleans(hits, image, os.path.getsize(dtb), deferred=not mmu)
    expect(r, "entered.r1", 0xFFFFFFFF)
    expect(r, "entered.r2", TREE_AT)
    expect(r, "entered.pc", REENTRY_KERNEL)
    if mmu and not hyp:
        expect(r, "system.ttbr0", LOADER_TABLES)         # the firmware's mapping, never replaced
    elif not mmu:
        # The caches came on after the BSS clear.
        expect_section_map(r, REENTRY_KERNEL, LOADED_AT + image.sym("build_section_map"))
    if hyp:
        expect_hyp_handover(r, image, LOADED_AT)
        if mmu:
            # The firmware's HYP mode was kept: only M and C were cleared.
            check(r["hyp.hsctlr"] & 0x1000, "the firmware's HYP control register was not kept")
        else:
            # The stub was installed, with the HYP MMU and caches off.
            expect(r, "hyp.hsctlr", 0)
            expect_stub_registers(r, loader_hyp_registers(r))
    else:
        cpsr = r["entered.cpsr"]
        check(cpsr & 0x1F == 0x13, "the kernel was not entered in SVC mode")
        check(cpsr & 0xC0 == 0x80, "the interrupt masks are not those the firmware left")


for _hyp in (False, True):
    for _mmu in (False, True):
        case_of("reentry_%s_mmu_%s" % ("hyp" if _hyp else "svc", "on" if _mmu else "off"), reentry, _hyp, _mmu)


# The section map at the edges of its RAM window, the MMU on from the start.
# RAM in the top 256 MiB (virt with 3 GiB reaches 4 GiB): the window stops at
# 4 GiB, so the copy that the image makes of itself above the kernel runs
# from cacheable, executable sections. The image far above a RAM window that
# its tree puts at the bottom of memory: only its own two megabytes are
# executable, and it runs from them.
def map_edge(c, cpu, memory, load, ram, ram_size, size):
    image = c.probe_image(size, watch=watch_for(size, ram + 0x8000))
    dtb = tree(c, ram, ram_size)
    loader = c.loader(load, r1=3, r2=TREE_AT)
    status, out = c.qemu(virt(cpu, memory) + ["-bios", loader] + place(image.path, load) + place(dtb, TREE_AT))
    r = booted(c, status, out)
    kernel = ram + 0x8000
    expect(r, "entered.pc", kernel)
    check(moved(image, r, kernel, load) == (size == LARGE), "the image moved, or did not, against the rule")
    expect_section_map(r, kernel, load + image.sym("build_section_map"))


for _cpu in ("cortex-a15", "cortex-a7"):
    _name = _cpu.replace("-", "_")
    case_of("section_map_ram_at_top_relocated_" + _name, map_edge, _cpu, 3072, 0xF0100000, 0xF0000000,
            0x10000000, LARGE)
    case_of("section_map_code_above_window_" + _name, map_edge, _cpu, 1024, 0x5F000000, 0x40000000,
            0x08000000, SMALL)


# A real boot loader that nobody here wrote: U-Boot's bootz, the image placed
# at 0x40400000, U-Boot's own tree in r2.
@case
def uboot_bootz(c):
    image = c.probe_image(LARGE)
    status, out = c.qemu(virt() + firmware.uboot(c, "bootz 0x40400000 - ${fdtcontroladdr}")
                         + place(image.path, RAM + 4 * MiB))
    r = booted(c, status, out)
    expect(r, "entered.r1", 0)
    expect(r, "entered.pc", KERNEL)
    expect_svc_with_interrupts_masked(r)
    check("Working FDT set to %x" % r["entered.r2"] in out, "r2 is not the tree U-Boot set up")
    expect_section_map(r, KERNEL, RAM + 4 * MiB + image.sym("build_section_map"))


# The probe's report of the boot data in r2, first on a tree made by someone
# else: QEMU's, with the command line and an initrd it was given.
@case
def qemu_kernel_tree_reaches_the_kernel(c):
    image = c.probe_image(SMALL)
    initrd = c.file("initrd.bin")
    with open(initrd, "wb") as f:
        f.write(bytes(range(256)) * 12)
    bootargs = 'console=ttyAMA0 quote="a b" back\\slash'
    status, out = c.qemu(virt() + ["-kernel", image.path, "-append", bootargs, "-initrd", initrd])
    r = booted(c, status, out)
    expect(r, "fdt.address", r["entered.r2"])
    expect(r, "root.address_cells", 2)
    expect(r, "root.size_cells", 2)
    chosen = r.chosen()
    check(chosen.get("bootargs") == bootargs.encode() + b"\0", "bootargs arrived as %r" % chosen.get("bootargs"))
    check(r.all("chosen-prop")[list(chosen).index("bootargs")]["text"] == bootargs, "the text of bootargs differs")
    start, end = (int.from_bytes(chosen["linux,initrd-" + n], "big") for n in ("start", "end"))
    check(end - start == os.path.getsize(initrd), "the initrd's properties span 0x%x bytes" % (end - start))
    expect(r, "chosen.properties", len(chosen))
    check(not r.has("initrd") and not r.has("mmap"), "the probe reported firmware-road data")


# Then on a hand-over made by hand as the firmware road's stub leaves it
# (see handover.py), and the same with the memory-map properties still
# holding their placeholders: the probe then reads nothing they would guard.
HANDOVER_FIRMWARE = RAM + 0x0E000000
HANDOVER_INITRD = RAM + 0x0D000000


def probe_handover(c, placeholders):
    h = handover.Handover((RAM, 512 * MiB), HANDOVER_FIRMWARE, HANDOVER_INITRD)
    dtb = h.tree(c.file("handover.dtb"), placeholders)
    blobs = {"firmware.bin": (h.firmware_blob(), HANDOVER_FIRMWARE), "initrd.bin": (h.initrd, HANDOVER_INITRD)}
    args = virt() + ["-bios", c.loader(LOADED_AT, r2=TREE_AT)] + place(dtb, TREE_AT)
    for name, (data, address) in blobs.items():
        with open(c.file(name), "wb") as f:
            f.write(data)
        args += place(c.file(name), address)
    image = c.probe_image(SMALL)
    status, out = c.qemu(args + place(image.path, LOADED_AT))
    r = booted(c, status, out)
    expect(r, "fdt.address", TREE_AT)
    expect(r, "fdt.totalsize", os.path.getsize(dtb))
    expect(r, "fdt.reservations", 1)
    expect(r, "root.address_cells", 2)
    expect(r, "root.size_cells", 1)
    want = h.chosen(placeholders)
    check(list(r.chosen().items()) == want, "/chosen is %s, expected %s" % (list(r.chosen().items()), want))
    expect(r, "chosen.properties", len(want))
    if placeholders:
        expect(r, "mmap.start", 0xFFFFFFFFFFFFFFFF)
        expect(r, "mmap.bad", 1)
        check(not r.memory_map() and not r.config_tables(), "the probe read through a placeholder map")
        expect(r, "initrd.unread", 1)
        expect(r, "systab.unread", 1)
        return
    expect(r, "initrd.start", HANDOVER_INITRD)
    expect(r, "initrd.size", len(h.initrd))
    expect(r, "initrd.crc", zlib.crc32(h.initrd))
    expect(r, "mmap.desc_size", handover.DESCRIPTOR_SIZE)
    check(r.memory_map() == h.descriptors, "memory map %s, expected %s" % (r.memory_map(), h.descriptors))
    expect(r, "mmap-end.count", len(h.descriptors))
    expect(r, "systab.signature", handover.SYSTEM_TABLE_SIGNATURE)
    expect(r, "systab.crc_computed", r["systab.crc32"])
    expect(r, "systab.config_phys", h.config_address)
    expect(r, "systab.runtime_phys", HANDOVER_FIRMWARE + 0x800)
    tables = [(t["guid"], t["address"], t["phys"]) for t in r.config_tables()]
    want = [(g, h.table_pointer(g), a) for g, (a, _) in h.tables.items()]
    check(tables == want, "configuration tables %s, expected %s" % (tables, want))
    data = {g: d for g, (_, d) in h.tables.items()}
    for name, value in zip(("entry_cpsr", "entry_control", "exit_cpsr", "exit_control"),
                           struct.unpack("<4I", data[handover.CPU_STATE])):
        expect(r, "cpu-state." + name, value)
    check(r["screen-info.bytes"] == data[handover.SCREEN_INFO], "screen information differs")
    check(r["memreserve.bytes"] == data[handover.MEMRESERVE], "the memory reservation differs")
    expect(r, "random-seed.size", 40)
    check(r["random-seed.bytes"] == data[handover.RANDOM_SEED][4:], "the random seed differs")
    log = data[handover.TPM_LOG]
    expect(r, "tpm-log.log_size", len(log) - 12)
    expect(r, "tpm-log.final_events_size", 164)
    expect(r, "tpm-log.format", 2)
    expect(r, "tpm-log.crc", zlib.crc32(log[9:-3]))
    check(r["tpm-log.head"] == log[9:9 + 64], "the TPM log's head differs")
    expect(r, "rt-properties.supported", 0x1B0)
    expect(r, "tcg2-final-events.events", 2)
    # The probe shows 1024 bytes of events: the table's 300 and what follows.
    final = h.tables[handover.TCG2_FINAL_EVENTS][0] - HANDOVER_FIRMWARE + 16
    check(r["tcg2-final-events.head"] == blobs["firmware.bin"][0][final:final + 1024], "the final events differ")


case_of("probe_reports_firmware_handover", probe_handover, placeholders=False)
case_of("probe_reports_placeholder_memory_map", probe_handover, placeholders=True)


# Hostile placements. A device tree in the copy's way: the copy goes above
# the tree's end and leaves the whole tree, its free space too, as it was.
# Our tree, with 64 KiB of free space, lies right behind the memory the
# kernel uses past its bytes, where the copy would go.
@case
def relocation_keeps_clear_of_the_tree(c):
    dtb = tree(c, RAM, 0x20000000, padding=0x10000)
    with open(dtb, "rb") as f:
        blob = f.read()
    tree_at = KERNEL + LARGE + PROBE_WORK_SIZE
    image = c.probe_image(LARGE, watch=(tree_at, len(blob)))
    dest = image.destination(KERNEL)
    check(dest < tree_at < dest + image.heap_end - image.sym("boot_restart"), "the tree is not in the copy's way")
    load = RAM + 2 * MiB
    loader = c.loader(load, r1=6, r2=tree_at)
    status, out = c.qemu(virt() + ["-bios", loader] + place(image.path, load) + place(dtb, tree_at))
    r = booted(c, status, out)
    expect(r, "entered.pc", KERNEL)
    expect(r, "entered.r2", tree_at)
    check(r["watch.crc"] == zlib.crc32(blob), "the tree the kernel got is not the one the loader placed")


# A kernel that would be decompressed over the tree's blocks cannot be
# saved: the image halts before it writes anything.
@case
def kernel_over_the_tree_halts(c):
    kernel = BOUNDARY_RAM + 0x8000
    tree_at = kernel + 0x1000
    dtb = tree(c, BOUNDARY_RAM, 0x04000000)
    image = c.probe_image(SMALL)
    loader = c.loader(LOADED_AT, r2=tree_at)
    expect_halt(c, virt() + ["-bios", loader] + place(image.path, LOADED_AT) + place(dtb, tree_at),
                [LOADED_AT + image.sym("boot_halt")], "The kernel would be decompressed over the device tree",
                [kernel])


# HYP mode at a load address that is not a multiple of 32 (HVBAR ignores the
# low five bits): the image shifts itself up to the next one first, so that
# its stub and hand-over vectors are where HVBAR finds them, and the shifted
# stub sets every register the loader left dirty.
def hyp_unaligned(c, offset, size):
    load = RAM + 2 * MiB + offset
    base = (load + 31) & ~31
    image = c.probe_image(size, watch=watch_for(size, KERNEL))
    loader = c.loader(load, psr=0x1A, r1=5, r2=RAM, hyp_dirty=True)
    status, out = c.qemu(virt(options="virtualization=on") + ["-bios", loader] + place(image.path, load))
    r = booted(c, status, out)
    expect(r, "entered.pc", KERNEL)
    expect(r, "entered.r1", 5)
    relocated = moved(image, r, KERNEL, base)
    check(relocated == (size == LARGE), "the image moved, or did not, against the rule")
    expect_hyp_handover(r, image, image.moved_base(KERNEL, base) if relocated else base)
    expect_stub_registers(r, loader_hyp_registers(r))


for _offset in range(4, 32, 4):
    case_of("hyp_load_at_32_plus_%d_in_place" % _offset, hyp_unaligned, _offset, SMALL)
for _offset in (4, 20):
    case_of("hyp_load_at_32_plus_%d_relocated" % _offset, hyp_unaligned, _offset, LARGE)


# A kernel larger than the section map's RAM window: its end, and the copy
# above it, lie past the window, where nothing is executable while the caches
# are on. The caches come on only after the move, with the copy's own code
# megabytes executable: the kernel is made a little longer than 257 MiB so
# that a megabyte boundary falls between the copy's fix-up and the map's code,
# and only what follows the map's code runs once they are on.
@case
def relocation_past_the_executable_window(c):
    load = RAM + 2 * MiB
    first = c.probe_image(SMALL, name="layout.img")
    fixup, section_map_code = (first.sym(name) - (first.sym("boot_restart") & ~0x1F)
                               for name in ("boot_fixup_and_decompress", "build_section_map"))
    boundary = (KERNEL + 258 * MiB) & ~(MiB - 1)
    dest = (boundary - fixup - 0x10) & ~0xFF
    size = dest - KERNEL - 0x900
    check(dest + fixup < boundary <= dest + section_map_code, "no megabyte boundary lies between them")
    image = c.probe_image(size, watch=watch_for(size, KERNEL), fill=zeros)
    check(image.destination(KERNEL) == dest, "the copy goes elsewhere")
    loader = c.loader(load, r2=RAM)
    status, out = c.qemu(virt(memory=1024) + ["-bios", loader] + place(image.path, load), timeout=150)
    r = booted(c, status, out)
    expect(r, "entered.pc", KERNEL)
    check(moved(image, r, KERNEL, load), "the image did not move")
    expect_section_map(r, KERNEL, image.moved_base(KERNEL, load) + image.sym("build_section_map"))


# A heap that ends exactly at 4 GiB (virt with 3 GiB reaches it): its end
# wraps to 0, and the decoder still gets its state.
@case
def heap_ending_at_4g(c):
    image = c.probe_image(SMALL)
    load = (1 << 32) - image.heap_end
    kernel = 0xF8008000
    loader = c.loader(load, r1=9, r2=RAM)
    status, out = c.qemu(virt(memory=3072) + ["-bios", loader] + place(image.path, load))
    r = booted(c, status, out)
    expect(r, "entered.pc", kernel)
    expect(r, "entered.r1", 9)
    expect_section_map(r, kernel, load + image.sym("build_section_map"))


# The same image with a kernel that reaches over it: the heap's end at 4 GiB
# still makes it move, and there is no room above the kernel for the copy.
@case
def heap_ending_at_4g_no_room_to_move(c):
    kernel = 0xF8008000
    # The kernel ends one byte past the fix-up; the image's length follows the kernel's.
    image = c.settled(lambda size: c.probe_image(size, fill=zeros),
                      lambda im: (1 << 32) - im.heap_end + im.sym("boot_fixup_and_decompress") + 1 - kernel, SMALL)
    load = (1 << 32) - image.heap_end
    loader = c.loader(load, r2=RAM)
    expect_halt(c, virt(memory=3072) + ["-bios", loader] + place(image.path, load), [load + image.sym("boot_halt")],
                "The image's copy does not fit below 4 GiB", [kernel])


# A kernel that ends exactly at 4 GiB over the image: the sum of its address
# and size wraps to 0, which must not read as "ends below the fix-up". The
# image moves, and its copy finds no room below 4 GiB.
@case
def kernel_ending_at_4g_over_the_image(c):
    kernel = 0xF8008000
    image = c.probe_image((1 << 32) - kernel, fill=zeros)
    load = 0xF9000000
    loader = c.loader(load, r2=RAM)
    expect_halt(c, virt(memory=3072) + ["-bios", loader] + place(image.path, load), [load + image.sym("boot_halt")],
                "The image's copy does not fit below 4 GiB", [kernel, load + image.sym("decompress_payload")])


# Damaged payloads and images: the probe is never entered; the machine stops
# in the halt loop with the decoder's message in r0. A damage that the
# stream's index and footer cannot show (its magic, a byte inside its block)
# is found by the decoder, in the copy; a damage whose size word would be
# used for the move halts before the image moves, with the decoder's message
# for a corrupt stream (a stream packed cut in half has no index where its
# footer says). A cut image (memory behind the cut
# holding ones) that keeps its payload loses its global offset table: the
# copy halts before it uses it.
def expect_halt(c, args, halts, message, elsewhere=()):
    """Runs the machine under the gdb stub: it stops in a halt loop at one of
    halts, not at an address of elsewhere nor in the probe, with message in
    r0."""
    pc, _, text, uart = c.halted(args, list(halts) + list(elsewhere))
    check(pc in halts and "probe:" not in uart, "the machine stopped at 0x%x, not in the halt loop at %s"
          % (pc, ", ".join("0x%x" % h for h in halts)))
    check(text == message, "r0 holds %r, not %r" % (text, message))


def stream_tail(image):
    """The size word, the footer and the index of the image's stream."""
    word = image.sym("decompressed_size_word")
    footer = word - 12
    words, = struct.unpack_from("<I", image.data, footer + 4)
    return word, footer, footer - (words + 1) * 4


def damaged_image(c, message, where, damage=None, stream=None):
    """A 256 KiB probe's image, packed around stream(its XZ stream) when
    stream is given, damaged by damage(image, bytearray of it) when that is,
    and started by QEMU's loader: it must stop in the halt loop of the image
    as loaded (where "image") or of its copy ("copy"), with message in r0. A damage that makes the size word claim another size
    returns it: the copy it would make is watched too, to stop there at
    once."""
    kernel = c.probe(256 * 1024)
    if stream:
        with open(kernel, "rb") as f:
            stream = stream(tovra_pack.compress(f.read()))
    image = c.pack(kernel, stream=stream)
    data = bytearray(image.data)
    claimed = damage(image, data) if damage else None
    path = c.file("damaged.img")
    with open(path, "wb") as f:
        f.write(data)
    halt = image.sym("boot_halt")
    bases = {"image": QEMU_KERNEL_LOAD, "copy": image.moved_base(KERNEL, QEMU_KERNEL_LOAD)}
    elsewhere = [base + halt for name, base in bases.items() if name != where] + [KERNEL]
    if claimed:
        elsewhere.append(image_check.copy_load_address(QEMU_KERNEL_LOAD, KERNEL, claimed, image.sym("boot_restart"))
                         + halt)
    expect_halt(c, virt() + ["-kernel", path], [bases[where] + halt], message, elsewhere)


def flip_at(offset_of, mask=0x10):
    def damage(image, data):
        data[offset_of(image)] ^= mask
    return damage


def flip_size_word_bit(bit):
    def damage(image, data):
        word = stream_tail(image)[0]
        data[word + bit // 8] ^= 1 << (bit % 8)
        return struct.unpack_from("<I", data, word)[0]
    return damage


def cut_at(offset_of):
    def damage(image, data):
        data[offset_of(image):] = b"\xff" * (len(data) - offset_of(image))
    return damage


def index_claims_more(image, data):
    """The index's size of the block and the size word, both the same larger
    value, the index's CRC32 left as it was."""
    word, footer, index = stream_tail(image)
    _, pos = image_check._vli(data, index + 1)       # past the indicator and the count
    _, start = image_check._vli(data, pos)           # and the unpadded size
    _, end = image_check._vli(data, start)
    data[end - 1] |= 0x40                            # the number's top bit: the same length
    value, _ = image_check._vli(data, start)
    struct.pack_into("<I", data, word, value)
    return value


CORRUPT = "XZ-compressed data is corrupt"
case_of("damaged_payload_wrong_magic", damaged_image, "Input is not in the XZ format (wrong magic bytes)", "copy",
        damage=flip_at(lambda im: im.sym("payload_start")))
case_of("damaged_payload_cut_stream", damaged_image, CORRUPT, "image", stream=lambda s: s[:len(s) // 2])
case_of("damaged_payload_flipped_byte", damaged_image, CORRUPT, "copy",
        damage=flip_at(lambda im: (im.sym("payload_start") + stream_tail(im)[0]) // 2))
for _bit in range(28, 32):
    case_of("damaged_image_size_word_bit_%d" % _bit, damaged_image, CORRUPT, "image", flip_size_word_bit(_bit))
for _name, _damage, _message, _where in [
        ("cut_in_the_stream", cut_at(lambda im: (im.sym("payload_start") + stream_tail(im)[2]) // 2), CORRUPT,
         "image"),
        ("cut_in_the_index", cut_at(lambda im: stream_tail(im)[2] + 2), CORRUPT, "image"),
        ("cut_in_the_footer", cut_at(lambda im: stream_tail(im)[1] + 6), CORRUPT, "image"),
        ("cut_in_the_size_word", cut_at(lambda im: stream_tail(im)[0] + 2), CORRUPT, "image"),
        ("cut_before_the_offset_table", cut_at(lambda im: im.sym("global_offset_table") - 16),
         "The image is truncated or damaged", "copy"),
        ("index_and_size_word_claim_more", index_claims_more, CORRUPT, "image"),
        ("footer_crc", flip_at(lambda im: stream_tail(im)[1], mask=1), CORRUPT, "image")]:
    case_of("damaged_image_" + _name, damaged_image, _message, _where, _damage)


if __name__ == "__main__":
    sys.exit(main())
