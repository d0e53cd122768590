#!/usr/bin/env python3
"""The firmware road under real UEFI firmware: EDK2's boot manager and
shell, and U-Boot's bootefi, start the image as an EFI application; the stub
runs the firmware boot flow, leaves boot services and enters the
decompressor, and the probe kernel reports what it was handed: its
registers and processor state, the device tree, the final memory map that
the tree points at and the configuration tables of the system table."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import handover  # noqa: E402
from rig import Failure, case, case_of, check, device_tree, expect, main, passed  # noqa: E402
from firmware import (EDK2_FAILED, EDK2_STARTING, SHELL_RETURNED, UBOOT_RETURNED, UBOOT_STARTING, edk2_boot_manager,  # noqa: E402
                      edk2_shell, image_base, uboot_bootefi)

SMALL = 16 * 1024
MiB = 1 << 20
PAGE = 0x1000
EFI_LOADER_CODE, EFI_LOADER_DATA = 1, 2
MEMORY_RUNTIME = 1 << 63
RUNTIME_VIRTUAL_BASE = 0x20000000
KERNEL_TEXT_OFFSET = 0x8000
RESERVATION_OFFSET, RESERVATION_BYTES = 0x3000, 32 * MiB
TREE_BYTES = 2 * MiB
MODE_SVC, MODE_HYP = 0x13, 0x1A
EFI_NOT_FOUND = 0x8000000E

# The stub's levelled lines of an ordinary boot, after the processor's.
BOOT_LINES = ["Booting Tovra Kernel...", "Using DTB from configuration table", "Exiting boot services..."]


def entered(run):
    """The probe's report of a boot that reached the kernel and passed the
    probe's own checks (r0 0, ARM state, SVC or HYP, MMU and data cache
    off, its bytes intact)."""
    return passed(run.report, run.status, "the kernel was never entered; the stub said %s" % run.stub_lines())


def descriptor_holding(r, start, size, kind=None):
    """The descriptor of the final map (of type kind, when given) that holds
    the size bytes at start, or None."""
    for d in r.memory_map():
        if kind in (None, d["type"]) and d["phys"] <= start and start + size <= d["phys"] + d["pages"] * PAGE:
            return d
    return None


def runtime_virtual_addresses(descriptors):
    """The virtual address of each runtime region in map order, as the stub
    gives them: from 0x20000000 up, each equal to its physical address
    modulo 64 KiB, and modulo 2 MiB when it starts on 2 MiB and spans 2 MiB
    or more with its head."""
    base, addresses = RUNTIME_VIRTUAL_BASE, []
    for d in descriptors:
        if not d["attr"] & MEMORY_RUNTIME:
            continue
        head = d["phys"] % 0x10000
        size = d["pages"] * PAGE + head
        align = 0x200000 if d["phys"] % 0x200000 == 0 and size >= 0x200000 else 0x10000
        base = -(-base // align) * align
        addresses.append(base + head)
        base += size
    return addresses


def expect_kernel_entry(r, mode):
    """r1 0xFFFFFFFF, r2 the tree, the kernel at a 2 MiB-aligned base +
    0x8000, in mode."""
    expect(r, "entered.r1", 0xFFFFFFFF)
    expect(r, "entered.r2", r["fdt.address"])
    check(r["entered.pc"] % (2 * MiB) == KERNEL_TEXT_OFFSET,
          "the kernel was entered at 0x%x, not 0x8000 above a 2 MiB boundary" % r["entered.pc"])
    check(r["entered.cpsr"] & 0x1F == mode, "the kernel was entered in mode 0x%x" % (r["entered.cpsr"] & 0x1F))


def expect_final_map(r, virtual_map):
    """The four memory-map properties describe the final map: it holds the
    kernel's reservation, the new tree and itself as EfiLoaderData, and the
    runtime regions carry the virtual addresses of the stub's rules
    (virtual_map) or their physical ones. The system table's pointers were
    converted exactly when a virtual map was set."""
    check(r.has("mmap") and "bad" not in r.sections["mmap"], "the memory-map properties describe no map")
    expect(r, "mmap.desc_ver", 1)
    check(r["mmap-end.count"] == r["mmap.size"] // r["mmap.desc_size"] and r["mmap-end.count"],
          "the map's size and descriptor size do not give its descriptors")
    reservation = r["entered.pc"] - KERNEL_TEXT_OFFSET + RESERVATION_OFFSET
    check(descriptor_holding(r, reservation, RESERVATION_BYTES, EFI_LOADER_DATA),
          "no EfiLoaderData region holds the kernel's 32 MiB from 0x%x" % reservation)
    check(descriptor_holding(r, r["fdt.address"], TREE_BYTES, EFI_LOADER_DATA),
          "no EfiLoaderData region holds the tree's 2 MiB: the map was taken before them")
    check(descriptor_holding(r, r["mmap.start"], r["mmap.size"], EFI_LOADER_DATA),
          "no EfiLoaderData region holds the map itself")
    runtime = [d for d in r.memory_map() if d["attr"] & MEMORY_RUNTIME]
    check(runtime, "the map has no runtime region")
    got = [d["virt"] for d in runtime]
    want = runtime_virtual_addresses(runtime) if virtual_map else [d["phys"] for d in runtime]
    check(got == want, "runtime regions at %s, expected %s" % ([hex(v) for v in got], [hex(v) for v in want]))
    expect(r, "systab.signature", handover.SYSTEM_TABLE_SIGNATURE)
    converted = r["systab.runtime"] != r["systab.runtime_phys"]
    check(converted == virtual_map, "the runtime services' pointer is 0x%x, its physical place 0x%x"
          % (r["systab.runtime"], r["systab.runtime_phys"]))
    # Taken back through the map, both pointers lead into runtime memory: a
    # pointer converted where the map shows none would not.
    for pointer in ("runtime", "config"):
        region = descriptor_holding(r, r["systab.%s_phys" % pointer], 1)
        check(region and region["attr"] & MEMORY_RUNTIME,
              "the system table's %s pointer 0x%x leads into no runtime region" % (pointer, r["systab." + pointer]))


def expect_cpu_state(r, mode):
    """The processor-state table: entered in mode with the MMU on, as the
    firmware runs applications; left boot services in the same mode with
    IRQ masked, as the firmware leaves it."""
    for when in ("entry", "exit"):
        check(r["cpu-state.%s_cpsr" % when] & 0x1F == mode, "the %s state is not in mode 0x%x" % (when, mode))
        check(r["cpu-state.%s_control" % when] & 1, "the %s state has the MMU off" % when)
    check(r["cpu-state.exit_cpsr"] & 0x80, "IRQ was not masked after the exit")


def expect_memreserve(r):
    check(r["memreserve.bytes"] == bytes(16), "the memory reservation table is %s" % r["memreserve.bytes"].hex())


# EDK2's boot manager starts EFI/BOOT/BOOTARM.EFI with no load options: no
# "bootargs"; the tree is EDK2's own, with its /chosen kept.
@case
def edk2_boot_manager_boots_the_kernel(c):
    run = edk2_boot_manager(c, c.probe_image(SMALL))
    check(run.has(EDK2_STARTING), "EDK2's boot manager did not start the image")
    r = entered(run)
    expect_kernel_entry(r, MODE_SVC)
    check(run.stub_lines() == ["Entering in SVC mode with MMU enabled"] + BOOT_LINES,
          "the stub said %s" % run.stub_lines())
    chosen = r.chosen()
    check("bootargs" not in chosen, "bootargs %r without load options" % chosen.get("bootargs"))
    check("stdout-path" in chosen, "the firmware's tree did not become the kernel's")
    expect(r, "root.address_cells", 2)
    expect(r, "root.size_cells", 2)
    expect(r, "fdt.reservations", 0)
    expect(r, "systab.crc_computed", r["systab.crc32"])
    expect_final_map(r, virtual_map=True)
    expect_cpu_state(r, MODE_SVC)
    expect_memreserve(r)


def callback_symbol(image):
    names = [n for n in image.symbols if "exit_boot_services_callback" in n]
    check(len(names) == 1, "the image has %d exit callbacks" % len(names))
    return names[0]


def traced_boot(c, runner, image, **options):
    """Boots twice: once to find where the firmware loads the image, then
    under the gdb stub with breakpoints on firmware_reentry and the exit
    callback. Returns the second run."""
    first = runner(c, image, **options)
    entered(first)
    base = image_base(first, image)
    points = {base + image.sym("firmware_reentry"): "reentry", base + image.sym(callback_symbol(image)): "callback"}
    run = runner(c, image, trace=points, timeout=120, **options)
    check(run.hits, "nothing of the image ran at 0x%x: it is not where the first boot had it" % base)
    return run


# The registers with which the stub enters the decompressor, read at
# firmware_reentry: the kernel address, the tree and the tree's size, the
# big-endian word at its byte 4. Nothing but the exit needs the map again.
@case
def edk2_enters_firmware_reentry_with_the_tree_and_its_size(c):
    image = c.probe_image(SMALL)
    run = traced_boot(c, edk2_boot_manager, image)
    r = entered(run)
    names = [name for name, _ in run.hits]
    check(names == ["callback", "reentry"], "reached %s" % names)
    regs = run.hits[1][1]
    check((regs["r0"], regs["r1"], regs["r2"]) == (r["entered.pc"], r["fdt.address"], r["fdt.totalsize"]),
          "firmware_reentry got r0-r2 = 0x%x 0x%x 0x%x, expected 0x%x 0x%x 0x%x"
          % (regs["r0"], regs["r1"], regs["r2"], r["entered.pc"], r["fdt.address"], r["fdt.totalsize"]))


# With a device behind a PCI-to-PCI bridge, "efi=disable_early_pci_dma"
# disconnects its driver between the final map and the exit; that changes
# the map, so the first ExitBootServices refuses the map key and the stub
# takes the map again: the exit callback runs twice.
@case
def edk2_disable_early_pci_dma_takes_the_exit_retry(c):
    image = c.probe_image(SMALL)
    run = traced_boot(c, edk2_shell, image, options="efi=disable_early_pci_dma", pci_bridge=True)
    r = entered(run)
    names = [name for name, _ in run.hits]
    check(names == ["callback", "callback", "reentry"], "reached %s: no retry of the exit" % names)
    expect_final_map(r, virtual_map=True)


# From the shell: the load options, program name included as the shell
# passes them, are "bootargs"; the shell's initrd command offers the initrd
# through LoadFile2, and its bytes arrive intact below the limit of the
# kernel's 4 MiB + 512 MiB. "noinitrd" leaves it where it is.
def initrd_file(c, size):
    data = bytes((i * 131 + 7) & 0xFF for i in range(size))
    path = c.file("initrd.bin")
    with open(path, "wb") as f:
        f.write(data)
    return path, data


@case
def edk2_shell_load_options_and_initrd(c):
    path, data = initrd_file(c, 3 * PAGE + 123)
    options = 'console=ttyAMA0 quote="a b" tail'
    run = edk2_shell(c, c.probe_image(SMALL), options, initrd=path)
    r = entered(run)
    expect_kernel_entry(r, MODE_SVC)
    bootargs = r.chosen().get("bootargs")
    check(bootargs == ("tovra.efi " + options).encode() + b"\0", "bootargs are %r" % bootargs)
    check("Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path" in run.stub_lines(),
          "the stub did not load the initrd")
    expect(r, "initrd.size", len(data))
    expect(r, "initrd.crc", zlib.crc32(data))
    limit = (r["entered.pc"] & ~0x3FFFFF) + 0x20000000
    check(r["initrd.end"] <= limit, "the initrd ends at 0x%x, above 0x%x" % (r["initrd.end"], limit))
    check(descriptor_holding(r, r["initrd.start"], len(data), EFI_LOADER_DATA), "the initrd's pages are not taken")
    expect_final_map(r, virtual_map=True)


@case
def edk2_shell_noinitrd_ignores_the_initrd(c):
    path, _ = initrd_file(c, PAGE)
    run = edk2_shell(c, c.probe_image(SMALL), "noinitrd", initrd=path)
    r = entered(run)
    chosen = r.chosen()
    check(chosen.get("bootargs") == b"tovra.efi noinitrd\0", "bootargs are %r" % chosen.get("bootargs"))
    check(not {"tovra,initrd-start", "tovra,initrd-end"} & set(chosen), "an initrd was handed over")
    check(not any("initrd" in line for line in run.stub_lines()), "the stub looked for the initrd")


# With the firmware's RNG, a table of 32 bytes that differ on every boot.
@case
def edk2_random_seed_is_fresh(c):
    image = c.probe_image(SMALL)
    seeds = []
    for _ in range(2):
        r = entered(edk2_boot_manager(c, image, rng=True))
        expect(r, "random-seed.size", 32)
        seeds.append(r["random-seed.bytes"])
    check(seeds[0] != seeds[1], "two boots got the same seed %s" % seeds[0].hex())
    check(len(set(seeds[0])) > 8, "the seed %s is no random bytes" % seeds[0].hex())


# A software TPM: the crypto-agile log, and the bytes of events that the
# final-events table held when the log was copied. A first start of the
# image that fails (no such "dtb=" file) has called GetEventLog already, so
# the second start's own measurement lands in the final-events table before
# the copy, and the exit's events after it.
DIGEST_SIZES = {0x0004: 20, 0x000B: 32, 0x000C: 48, 0x000D: 64, 0x0012: 32}


def final_events_before_exit(head):
    """The bytes of crypto-agile events in head before the event of the
    exit from boot services."""
    offset = 0
    while offset + 12 <= len(head):
        count, = struct.unpack_from("<I", head, offset + 8)
        p = offset + 12
        for _ in range(count):
            algorithm, = struct.unpack_from("<H", head, p)
            p += 2 + DIGEST_SIZES[algorithm]
        size, = struct.unpack_from("<I", head, p)
        if head[p + 4:p + 4 + size] == b"Exit Boot Services Invocation":
            return offset
        offset = p + 4 + size
    raise Failure("no exit event among the final events shown")


@case
def edk2_tpm_event_log_and_final_events(c):
    run = edk2_shell(c, c.probe_image(SMALL), tpm=True,
                     before=["tovra.efi dtb=missing.dtb", 'echo "rig: returned %lasterror%"'])
    check("ERROR: Failed to load device tree!" in run.stub_lines(), "the first start did not fail on its tree")
    returned = run.find(SHELL_RETURNED)
    check(returned and int(returned[0].group(1), 16) == EFI_NOT_FOUND,
          "the first start returned %s" % [m.group(1) for m in returned])
    r = entered(run)
    expect(r, "tpm-log.format", 2)
    head = r["tpm-log.head"]
    check(head[32:48] == b"Spec ID Event03\0", "the log does not begin with a Spec ID event: %s" % head.hex())
    check(r["tpm-log.log_size"] > len(head), "the log holds %d bytes" % r["tpm-log.log_size"])
    before_exit = final_events_before_exit(r["tcg2-final-events.head"])
    check(before_exit > 0, "no event was measured between the two starts")
    expect(r, "tpm-log.final_events_size", before_exit)


# The screen-information table describes the mode that "video=efifb:"
# chose on QEMU's RAM frame buffer (640x480, 800x600 at start, 1024x768,
# each 32-bit BGR), whose memory EDK2's driver reserves for the largest.
EFI_RESERVED_MEMORY = 0
RAMFB_BYTES = 1024 * 768 * 4
def screen_info(width, height, base):
    record = bytearray(64)
    record[0x0F] = 0x70
    struct.pack_into("<HHHII", record, 0x12, width, height, 32, base & 0xFFFFFFFF, width * 4 * height)
    struct.pack_into("<H8B", record, 0x24, width * 4, 8, 16, 8, 8, 8, 0, 8, 24)
    struct.pack_into("<H", record, 0x32, 1)
    struct.pack_into("<II", record, 0x36, 1, base >> 32)
    return bytes(record)


def expect_screen(r, width, height):
    got = r["screen-info.bytes"]
    base, = struct.unpack_from("<I", got, 0x18)
    check(descriptor_holding(r, base, RAMFB_BYTES, EFI_RESERVED_MEMORY),
          "the frame buffer at 0x%x is not the memory reserved for it" % base)
    check(got == screen_info(width, height, base), "screen information %s, expected %dx%d: %s"
          % (got.hex(), width, height, screen_info(width, height, base).hex()))


def ramfb_mode(c, video, width, height):
    run = edk2_shell(c, c.probe_image(SMALL), video, graphics="ramfb")
    expect_screen(entered(run), width, height)


for _name, _video, _width, _height in [("current_mode", "", 800, 600),
                                        ("mode_number", "video=efifb:mode=0", 640, 480),
                                        ("resolution", "video=efifb:1024x768-bgr", 1024, 768),
                                        ("largest", "video=efifb:auto", 1024, 768)]:
    case_of("edk2_ramfb_" + _name, ramfb_mode, _video, _width, _height)


# "list" shows the modes and waits for a key (the rig presses one), then
# keeps the current mode.
@case
def edk2_ramfb_mode_list(c):
    run = edk2_shell(c, c.probe_image(SMALL), "video=efifb:list", graphics="ramfb",
                     answers=[(r"Press any key to continue \(or wait 10 seconds\)", b"\r")])
    r = entered(run)
    check(run.seconds < 10, "the stub waited out its 10 seconds: the key was not taken")
    listing = ["Available graphics modes are 0-2", "  * = current mode", "  - = unusable mode",
               "Mode   0   : Resolution 640x480-bgr", "Mode   1 * : Resolution 800x600-bgr",
               "Mode   2   : Resolution 1024x768-bgr", "", "Press any key to continue (or wait 10 seconds)"]
    lines = run.firmware_lines()
    start = lines.index(listing[0]) if listing[0] in lines else -1
    check(lines[start:start + len(listing)] == listing, "the listing is %s" % lines[start:start + len(listing)])
    expect_screen(r, 800, 600)


# virtio-gpu-pci's graphics output can only blit: no frame buffer for the
# kernel, no table, and the boot goes on.
@case
def edk2_virtio_gpu_gives_no_screen_info(c):
    run = edk2_shell(c, c.probe_image(SMALL), "video=efifb:1024x768", graphics="virtio-gpu-pci")
    r = entered(run)
    check(not r.has("screen-info"), "a screen-information table for a device without a frame buffer")
    check(run.stub_lines() == ["Entering in SVC mode with MMU enabled"] + BOOT_LINES,
          "the stub said %s" % run.stub_lines())


# "quiet": the level-6 lines go (the processor's comes before the options
# are read), error lines stay.
@case
def edk2_quiet_keeps_only_errors(c):
    run = edk2_shell(c, c.probe_image(SMALL), "quiet video=efifb:mode=7", graphics="ramfb")
    entered(run)
    check(run.stub_lines() == ["Entering in SVC mode with MMU enabled", "ERROR: Requested mode is invalid"],
          "the stub said %s" % run.stub_lines())


# A damaged size word is caught before anything is reserved: the stub says
# so, gives back what it took and returns to the firmware, which goes on.
@case
def edk2_damaged_size_word_returns_to_the_firmware(c):
    image = c.probe_image(SMALL)
    data = bytearray(image.data)
    data[image.sym("decompressed_size_word") + 3] ^= 0x10
    with open(image.path, "wb") as f:
        f.write(data)
    run = edk2_boot_manager(c, image)
    check(not run.report.has("entered"), "the damaged image entered the kernel")
    check(run.stub_lines()[-2:] == ["ERROR: The kernel's size does not match its XZ stream: the image is damaged",
                                    "ERROR: Failed to relocate kernel"], "the stub said %s" % run.stub_lines())
    failed = run.find(EDK2_FAILED)
    check(failed and failed[0].group(1) == "Load Error",
          "the boot manager did not get EFI_LOAD_ERROR back: %s" % [m.group(0) for m in failed])


# A "dtb=" file of the boot volume becomes the kernel's tree (Secure Boot is
# off in EDK2's default variables): its nodes and /chosen properties stay,
# its memory reservations go, "bootargs" becomes the load options.
DTB_SOURCE = """/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    compatible = "tovra,test-board";
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x20000000>; };
    chosen { bootargs = "from the file"; tovra-test,kept = "yes"; };
};
"""


@case
def edk2_dtb_file_becomes_the_tree(c):
    dtb = device_tree(c.file("board.dtb"), DTB_SOURCE)
    run = edk2_shell(c, c.probe_image(SMALL), "dtb=boards/board.dtb", files={"boards/board.dtb": dtb})
    r = entered(run)
    check("Using DTB from command line" in run.stub_lines(), "the stub said %s" % run.stub_lines())
    expect(r, "root.address_cells", 1)
    expect(r, "root.size_cells", 1)
    expect(r, "fdt.reservations", 0)
    chosen = r.chosen()
    check(chosen.get("tovra-test,kept") == b"yes\0", "the file's /chosen was not kept: %s" % list(chosen))
    check(chosen.get("bootargs") == b"tovra.efi dtb=boards/board.dtb\0", "bootargs are %r" % chosen.get("bootargs"))
    check("stdout-path" not in chosen, "the firmware's tree was used")
    expect_final_map(r, virtual_map=True)


# "efi=novamap": no virtual map (each runtime region keeps its physical
# address, the system table is not converted); "efi=debug": the debug line
# of the kernel placement.
@case
def edk2_efi_novamap_and_debug(c):
    run = edk2_shell(c, c.probe_image(SMALL), "efi=novamap,debug")
    r = entered(run)
    kernel = r["entered.pc"]
    reservation = kernel - KERNEL_TEXT_OFFSET + RESERVATION_OFFSET
    line = "DEBUG: image addr == 0x%x, reserve_addr == 0x%x" % (kernel, reservation)
    check(line in run.stub_lines(), "no line %r among %s" % (line, run.stub_lines()))
    expect_final_map(r, virtual_map=False)
    expect(r, "systab.config", r["systab.config_phys"])


# U-Boot's bootefi: "bootargs" are its load options; it runs applications
# with the MMU on, in SVC, or in HYP with virtualization=on, and publishes
# EFI_RT_PROPERTIES_TABLE with SetVirtualAddressMap among the services.
def uboot_boot(c, hyp):
    image = c.probe_image(SMALL)
    run = uboot_bootefi(c, image, bootargs='console=ttyAMA0 quote="a b"', hyp=hyp)
    check(run.has(UBOOT_STARTING), "U-Boot did not start the image")
    check(not run.has("^" + UBOOT_RETURNED + "$"), "the image came back")
    r = entered(run)
    mode = MODE_HYP if hyp else MODE_SVC
    expect_kernel_entry(r, mode)
    bootargs = r.chosen().get("bootargs")
    check(bootargs == b'console=ttyAMA0 quote="a b"\0', "bootargs are %r" % bootargs)
    check(r["rt-properties.supported"] & 0x80, "U-Boot's table no longer offers SetVirtualAddressMap")
    expect_final_map(r, virtual_map=True)
    expect_cpu_state(r, mode)
    expect_memreserve(r)
    return image, r


@case
def uboot_bootefi_svc_boots_the_kernel(c):
    uboot_boot(c, hyp=False)


# In HYP with the HYP MMU on, the firmware's HYP mapping stays up to the
# kernel, which the image's hand-over vectors enter in HYP with the HYP MMU
# and data cache off (the probe checks those).
@case
def uboot_bootefi_hyp_enters_the_kernel_in_hyp(c):
    image, r = uboot_boot(c, hyp=True)
    hvbar = r["hyp.hvbar"]
    region = descriptor_holding(r, hvbar, 4, EFI_LOADER_CODE)
    check(region and hvbar == region["phys"] + image.sym("hyp_handover_vectors"),
          "HVBAR 0x%x is not the image's hyp_handover_vectors" % hvbar)
    check(r["hyp.hsctlr"] & 0x1000, "the firmware's HYP instruction cache was turned off")


# The table's supported mask decides: with SetVirtualAddressMap taken out of
# it (written over before the image starts, at the place a first boot showed)
# no virtual map is made.
@case
def uboot_rt_properties_decide_the_virtual_map(c):
    image = c.probe_image(SMALL)
    first = entered(uboot_bootefi(c, image, bootargs="x", before=["bootefi hello"]))
    expect_final_map(first, virtual_map=True)
    table = first.config_table(handover.RT_PROPERTIES)
    check(table, "U-Boot published no EFI_RT_PROPERTIES_TABLE")
    supported = first["rt-properties.supported"] & ~0x80
    r = entered(uboot_bootefi(c, image, bootargs="x",
                              before=["bootefi hello", "mw.l 0x%x 0x%x" % (table["phys"] + 4, supported)]))
    expect(r, "rt-properties.supported", supported)
    expect_final_map(r, virtual_map=False)


if __name__ == "__main__":
    sys.exit(main())
