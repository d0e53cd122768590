#!/usr/bin/env python3
"""tovra-bench: what the image costs, in guest instructions and in bytes.

    tovra-bench [--kernel-size BYTES] [--seed N] [--json FILE]

Packs a generated kernel of a real kernel's shape (make_kernel.py) and boots
it under qemu-system-arm -M virt -cpu cortex-a15, counting guest
instructions exactly with the insn_count plugin, on both roads into the
kernel and against a floor:

- the boot-loader road: the image started by QEMU's own loader (-kernel),
  from its first instruction to the kernel's first instruction;
- the firmware road: the image started by EDK2's boot manager as
  EFI/BOOT/BOOTARM.EFI, from its PE entry point to the kernel's first
  instruction, split into the stub's own instructions (inside the image, up
  to firmware_reentry), the firmware services it called (outside the image,
  timer interrupts included) and the decompressor (firmware_reentry to the
  kernel). EDK2 loads the image where it likes: the plugin finds it by its
  entry point and checks every instruction it counts inside it against the
  file. The machine runs with -icount shift=0,sleep=off, so that the
  firmware's timer interrupts come at the same instruction in every run;
- the floor: the same XZ Embedded objects decoding the same payload from
  the same address into the same place, in a harness that does nothing
  else (bench/floor), from its first instruction to the kernel's.

Every time the kernel (the probe) checks that it arrived intact. Prints a
table and then one JSON line with every figure; --json FILE also appends
that line to FILE. The image's overhead is its file size less the XZ
stream, split by the linker's map into code, read-only data (header words,
PE/COFF headers, size table, constants, the size word), data and padding,
and its code and read-only data by the part of the system they belong to.
"""
import argparse
import concurrent.futures
import json
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(TOP, "tools"), os.path.join(TOP, "tests", "qemu")]
import firmware  # noqa: E402
import image_check  # noqa: E402
import make_kernel  # noqa: E402
import rig  # noqa: E402
import tovra_pack  # noqa: E402

RAM = rig.RAM
LOAD = RAM + 0x10000            # where QEMU's loader puts the image
KERNEL = RAM + 0x8000           # memory start + 0x8000
CPU, MEMORY = "cortex-a15", 512
MACHINE = rig.virt(CPU, MEMORY)
KERNEL_WORK = 0x3000            # what the probe needs past its bytes
FLOOR_MAGIC = 0x4C465654
DEVICE_TREE_SIZE = 1 << 20
MAX_KERNEL = 64 << 20           # stays below QEMU's device tree and the floor harness
RATIO_GOAL = 1.03
FIRMWARE_ROAD_GOAL = 1.05       # the firmware road against the boot-loader road
STUB_SHARE_GOAL = 0.01          # the stub's own instructions against the decoder's
# Virtual time from the instruction count alone (1 ns each), and no waiting
# in real time when the processor sleeps: the firmware's timer interrupts
# come at the same instruction in every run.
ICOUNT = ["-icount", "shift=0,sleep=off"]
FIRMWARE_TIMEOUT = 600
OVERHEAD_GOAL = 40 * 1024
UART_PASS = "probe: PASS"


class BenchError(Exception):
    pass


def qemu(plugin, marks, args, log):
    """Runs qemu with the plugin watching marks; returns {address: count}."""
    plugin_arg = plugin + "".join(",at=0x%x" % m for m in marks)
    cmd = rig.QEMU + MACHINE + ["-plugin", plugin_arg, "-d", "plugin", "-D", log] + args
    try:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    except subprocess.TimeoutExpired:
        raise BenchError("qemu did not end within 600 s: " + " ".join(cmd))
    out = r.stdout.decode(errors="replace")
    if r.returncode != 0 or UART_PASS not in out:
        raise BenchError("the run did not end in the kernel's PASS (status %d):\n$ %s\n%s%s"
                         % (r.returncode, " ".join(cmd), out, r.stderr.decode(errors="replace")))
    with open(log) as f:
        return {int(a, 16): int(n) for a, n in re.findall(r"^at (0x[0-9a-f]+) (\d+)$", f.read(), re.M)}


def running(sym, relocated, kernel_size, boot_restart):
    """Where the code at link address sym runs: in place, or in the copy the
    image makes of itself above the kernel's end."""
    if not relocated:
        return LOAD + sym
    return image_check.copy_load_address(LOAD, KERNEL, kernel_size, boot_restart) + sym


def run_image(plugin, image_path, syms, kernel_size, work):
    """Counts of the image's boot: total and by phase, and whether it moved."""
    phases = ["boot_fixup_and_decompress", "xz_crc32_init", "xz_dec_end"]
    places = {moved: [running(syms[p], moved, kernel_size, syms["boot_restart"]) for p in phases]
              for moved in (False, True)}
    counts = qemu(plugin, [LOAD, KERNEL] + places[False] + places[True],
                  ["-kernel", image_path], os.path.join(work, "image.log"))
    if LOAD not in counts or KERNEL not in counts:
        raise BenchError("the plugin did not see the image start or the kernel entered")
    hit = [moved for moved in (False, True) if all(a in counts for a in places[moved])]
    if len(hit) != 1:
        raise BenchError("the image ran its decoder neither in place nor in its copy")
    moved = hit[0]
    at = [counts[LOAD]] + [counts[a] for a in places[moved]] + [counts[KERNEL]]
    return {
        "total": counts[KERNEL] - counts[LOAD],
        "moved": moved,
        "start_up": at[1] - at[0],
        "fixup_to_decoder": at[2] - at[1],
        "decoder": at[3] - at[2],
        "after_decoder": at[4] - at[3],
        "payload_address": running(syms["payload_start"], moved, kernel_size, syms["boot_restart"]),
    }


class QuietCase(rig.Case):
    """The firmware runners' case, keeping what they say for an error."""

    def say(self, text):
        self.log.append(text)


def pe_entry_point(data):
    """Where the firmware enters the image: AddressOfEntryPoint of its PE/COFF
    header, less bit 0, which marks an entry point in Thumb code."""
    pe, = struct.unpack_from("<I", data, 0x3C)
    return struct.unpack_from("<I", data, pe + 0x28)[0] & ~1


IRQ_TAKEN = "Taking exception 5 [IRQ]"     # QEMU's own line (-d int)


def plugin_lines(log):
    """The image-mode plugin's lines and QEMU's interrupt lines, in their
    order: {"image": [base], "mark": [(offset, count, inside, interrupts
    since the mark before)...], "left": [(address, count, inside,
    interrupts since the last mark)]}; any error line fails the run."""
    found = {"image": [], "mark": [], "left": []}
    errors = []
    interrupts = 0
    with open(log) as f:
        for line in f:
            if line.startswith(IRQ_TAKEN):
                interrupts += 1
                continue
            m = re.match(r"(image|mark|left|error) (.*)$", line)
            if not m:
                continue
            kind, rest = m.groups()
            if kind == "error":
                errors.append(rest)
            elif kind == "image":
                found["image"].append(int(rest, 16))
            else:
                address, count, inside = rest.split()
                found[kind].append((int(address, 16), int(count), int(inside), interrupts))
                interrupts = 0
    if errors:
        raise BenchError("the plugin does not trust its counts: " + "; ".join(errors))
    return found


FIRMWARE_PHASES = ["firmware_reentry", "xz_crc32_init", "xz_dec_end"]


def firmware_counting(plugin, counted_path, syms, log):
    """QEMU's arguments that count the firmware road of the image in the
    file counted_path (symbols syms) into log (without -icount)."""
    with open(counted_path, "rb") as f:
        entry = pe_entry_point(f.read())
    if "," in counted_path:
        raise BenchError("the plugin cannot take a path with a comma: %s" % counted_path)
    plugin_arg = plugin + ",image=%s,entry=0x%x" % (counted_path, entry) + "".join(",mark=0x%x" % syms[p]
                                                                              for p in FIRMWARE_PHASES)
    return ["-plugin", plugin_arg, "-d", "plugin,int", "-D", log]


def run_firmware(plugin, build, image_path, syms, work, counted_path=None):
    """Counts of the firmware road: EDK2's boot manager starts the image as
    EFI/BOOT/BOOTARM.EFI with empty load options. From the PE entry point
    to firmware_reentry, what ran inside the image is the stub's own, what
    ran outside it the firmware's (its services and its interrupts); from
    there to the first instruction outside the image, the kernel's, the
    decompressor's (nothing outside the image may run in between).
    counted_path: the file that the plugin looks for (the image itself
    unless given)."""
    log = os.path.join(work, "firmware.log")
    c = QuietCase(rig.Build(build), os.path.join(work, "firmware"))
    os.makedirs(c.work, exist_ok=True)
    disk = firmware.volume(c, {firmware.REMOVABLE_MEDIA_PATH: image_path})
    args = firmware.edk2_machine(c, disk, memory=MEMORY, cpu=CPU,
                                 extra=ICOUNT + firmware_counting(plugin, counted_path or image_path, syms, log))
    try:
        run = firmware.run_machine(c, args, FIRMWARE_TIMEOUT, until=firmware.EDK2_SHELL_STARTS)
    except rig.Failure as e:
        raise BenchError("the firmware road: %s:\n%s" % (e, "\n".join(c.log)))
    if run.status != 0 or run.report.verdict != "PASS":
        raise BenchError("the firmware road did not end in the kernel's PASS (%s):\n%s"
                         % ("the image came back to the firmware" if run.status is None
                            else "status %d" % run.status, "\n".join(c.log)))
    found = plugin_lines(log)
    if len(found["image"]) != 1 or len(found["mark"]) != 1 + len(FIRMWARE_PHASES) or len(found["left"]) != 1:
        raise BenchError("the plugin did not see the image run from its PE entry point to the kernel: %s" % found)
    (_, start, start_in, _), (_, reentry, reentry_in, interrupts), (_, dec_start, _, _), (_, dec_end, _, _) = \
        found["mark"]
    kernel_address, kernel, kernel_in, _ = found["left"][0]
    if kernel - reentry != kernel_in - reentry_in:
        raise BenchError("code outside the image ran after firmware_reentry")
    if kernel_address != run.report["entered.pc"]:
        raise BenchError("the plugin saw the kernel entered at 0x%x, the kernel says 0x%x"
                         % (kernel_address, run.report["entered.pc"]))
    stub = reentry_in - start_in
    return {
        "before_entry": start,          # what EDK2 ran before it started the image
        "total": kernel - start,
        "stub": stub,
        "services": reentry - start - stub,
        "interrupts": interrupts,       # taken between the PE entry point and firmware_reentry
        "decompressor": kernel - reentry,
        "decoder": dec_end - dec_start,
        "image_address": found["image"][0],
        "kernel_address": kernel_address,
    }


def run_floor(plugin, build, payload, payload_address, kernel_size, work):
    """Counts of the floor harness decoding the payload from payload_address,
    or from whole MiBs above it where QEMU's device tree lies (without
    -kernel: the first MiB of RAM): the decoder's paths depend on the
    payload's place only through its low address bits."""
    while payload_address < RAM + DEVICE_TREE_SIZE:
        payload_address += DEVICE_TREE_SIZE
    floor_elf = os.path.join(build, "target", "floor-harness.elf")
    syms = image_check.elf_symbols(floor_elf)
    with open(os.path.join(build, "target", "floor-harness.bin"), "rb") as f:
        harness = bytearray(f.read())
    base = syms["floor_entry"]
    params = syms["floor_params"] - base
    if struct.unpack_from("<I", harness, params)[0] != FLOOR_MAGIC:
        raise BenchError("floor-harness.bin has no parameter block")
    struct.pack_into("<5I", harness, params, FLOOR_MAGIC, payload_address, len(payload), KERNEL, kernel_size)
    if payload_address + len(payload) > base:
        raise BenchError("the payload would overlap the floor harness")
    harness_path = os.path.join(work, "floor.bin")
    payload_path = os.path.join(work, "payload.bin")
    with open(harness_path, "wb") as f:
        f.write(harness)
    with open(payload_path, "wb") as f:
        f.write(payload)
    marks = [base, syms["xz_crc32_init"], syms["xz_dec_end"], KERNEL]
    counts = qemu(plugin, marks,
                  rig.place(harness_path, base) + rig.place(payload_path, payload_address)
                  + ["-device", "loader,addr=0x%x,cpu-num=0" % base],
                  os.path.join(work, "floor.log"))
    if any(m not in counts for m in marks):
        raise BenchError("the floor harness did not run from its start to the kernel")
    return {"total": counts[KERNEL] - counts[base],
            "decoder": counts[syms["xz_dec_end"]] - counts[syms["xz_crc32_init"]]}


# In the linker's map: an output section (at the line's start), and an input
# section inside it (one space in).
MAP_OUTPUT = re.compile(r"^(\.\S+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+")
MAP_INPUT = re.compile(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)")
STORED = (".head", ".text", ".data")     # the output sections the file holds
# Who the code and read-only data belong to, by the source folder of their
# object (the build names objects after their sources: DIR.dir/./PATH.obj).
PARTS = [("headers and layout (image/)", "image/"),
         ("start-up and decompressor (boot/, decompress/)", ("boot/", "decompress/")),
         ("firmware stub (stub/)", "stub/"),
         ("string and division routines (lib/)", "lib/"),
         ("XZ Embedded", "deps/xz/"),
         ("libfdt", "deps/libfdt/")]
PAYLOAD_OBJECT = "payload.o"            # the packer's: the stream and the size word


def part_of(obj):
    m = re.search(r"\.dir/(?:\./)?(.+)\.obj$", obj)
    source = m.group(1) if m else os.path.basename(obj)
    if source == PAYLOAD_OBJECT:
        return PARTS[0][0]
    for part, folders in PARTS:
        if source.startswith(folders):
            return part
    raise BenchError("the map has code or data of no known part: %s" % obj)


def overhead(map_path, file_size, stream_size):
    """The file less the XZ stream, split into code, read-only data, data and
    padding (everything that no input section holds), and its code and
    read-only data split by part."""
    with open(map_path) as f:
        text = f.read()
    text = text[text.index("Linker script and memory map"):]
    # Names too long for their column stand alone on a line: join them up.
    text = re.sub(r"^ (\.\S+)\n\s+(0x)", r" \1 \2", text, flags=re.M)
    split = {"code": 0, "read-only data": 0, "data": 0}
    parts = dict.fromkeys((part for part, _ in PARTS), 0)
    output = None
    for line in text.splitlines():
        m = MAP_OUTPUT.match(line)
        if m:
            output = m.group(1)
            continue
        m = MAP_INPUT.match(line)
        if not m or output not in STORED:
            continue
        name, size, obj = m.group(1), int(m.group(3), 16), m.group(4)
        if name.startswith(".text"):
            kind = "code"
        elif name.startswith((".head", ".rodata", ".image_size_table")):
            kind = "read-only data"
        elif name == ".payload":
            kind = "read-only data"
            size -= stream_size     # the size word
        elif name.startswith(".data"):
            kind = "data"
        else:
            raise BenchError("the map has a stored section of no known kind: %s" % name)
        split[kind] += size
        if kind != "data":
            parts[part_of(obj)] += size
    total = file_size - stream_size
    split["padding"] = total - sum(split.values())
    split["total"] = total
    split["parts"] = parts
    return split


def kib(n):
    return "%.1f KiB" % (n / 1024)


def verdict(value, goal):
    return "met" if value <= goal else "MISSED"


def report(r):
    size = r["kernel_bytes"]
    img, fw, flo = r["image"], r["firmware"], r["floor"]
    rows = [
        "Tovra boot benchmark: kernel of %s bytes (%.1f MiB), XZ stream of %s bytes (%.2fx)"
        % (format(size, ","), size / (1 << 20), format(r["stream_bytes"], ","), size / r["stream_bytes"]),
        "qemu-system-arm %s" % " ".join(MACHINE),
        "boot-loader road: QEMU's loader (-kernel); the image %s"
        % ("moved itself above the kernel" if img["moved"] else "ran in place"),
        "firmware road: EDK2 (qemu-efi-arm) starts EFI/BOOT/BOOTARM.EFI, %s; image at 0x%x, kernel at 0x%x"
        % (" ".join(ICOUNT), fw["image_address"], fw["kernel_address"]),
        "",
        "%-50s %15s %9s" % ("guest instructions", "count", "per byte"),
    ]

    def row(label, n):
        rows.append("%-50s %15s %9.3f" % (label, format(n, ","), n / size))

    def ratio(label, value, goal, shown=None):
        rows.append("%-50s %15s %9s" % (label, shown or "%.4f" % value, verdict(value, goal)))

    row("boot-loader road: first instruction to kernel", img["total"])
    row("  entry, memory start, overlap test, move", img["start_up"])
    row("  GOT fix-up, BSS clear, caches, driver", img["fixup_to_decoder"])
    row("  decoder (xz_crc32_init to xz_dec_end)", img["decoder"])
    row("  driver's end, cleans, hand-over", img["after_decoder"])
    row("firmware road: PE entry point to kernel", fw["total"])
    row("  stub's own (in the image, to firmware_reentry)", fw["stub"])
    row("  firmware services, %d timer interrupt%s (outside)"
        % (fw["interrupts"], "" if fw["interrupts"] == 1 else "s"), fw["services"])
    row("  decompressor (firmware_reentry to kernel)", fw["decompressor"])
    row("    decoder (xz_crc32_init to xz_dec_end)", fw["decoder"])
    row("floor: first instruction to kernel", flo["total"])
    row("  decoder (xz_crc32_init to xz_dec_end)", flo["decoder"])
    ratio("boot-loader road / floor (goal <= %.2f)" % RATIO_GOAL, r["ratio"], RATIO_GOAL)
    ratio("firmware road / boot-loader road (goal <= %.2f)" % FIRMWARE_ROAD_GOAL, r["firmware_ratio"],
          FIRMWARE_ROAD_GOAL)
    ratio("stub's own / its decoder (goal <= %g %%)" % (100 * STUB_SHARE_GOAL), r["stub_share"], STUB_SHARE_GOAL,
          shown="%.3f %%" % (100 * r["stub_share"]))
    rows += ["", "%-50s %15s" % ("image overhead: file size - XZ stream", "bytes")]
    o = r["overhead"]
    for part in ("code", "read-only data", "data", "padding"):
        rows.append("%-50s %15s" % ("  " + part, format(o[part], ",")))
    rows.append("%-50s %15s   %s (goal <= %s: %s)" % ("  total", format(o["total"], ","), kib(o["total"]),
                                                   kib(OVERHEAD_GOAL), verdict(o["total"], OVERHEAD_GOAL)))
    rows.append("%-50s %15s" % ("code and read-only data by part", ""))
    for part, _ in PARTS:
        rows.append("%-50s %15s" % ("  " + part, format(o["parts"][part], ",")))
    return "\n".join(rows)


def bench(build, kernel_size, seed, work):
    plugin = os.path.join(build, "bench", "libinsn_count.so")
    target = os.path.join(build, "target")
    for path in (plugin, os.path.join(target, "floor-harness.bin")):
        if not os.path.exists(path):
            raise BenchError("%s is missing: build the project first" % path)
    with open(os.path.join(target, "probe-base.bin"), "rb") as f:
        kernel = make_kernel.make(f.read(), kernel_size, seed)
    kernel_path = os.path.join(work, "kernel.bin")
    with open(kernel_path, "wb") as f:
        f.write(kernel)
    image_path = os.path.join(work, "image.img")
    elf_path, map_path = image_path + ".elf", image_path + ".map"
    try:
        tovra_pack.pack(kernel_path, image_path, os.path.join(target, "image-objects.txt"),
                        os.path.join(target, "image.ld"), kernel_bss=KERNEL_WORK,
                        elf_out=elf_path, map_out=map_path)
    except tovra_pack.PackError as e:
        raise BenchError(str(e))
    syms = image_check.elf_symbols(elf_path)
    with open(image_path, "rb") as f:
        data = f.read()
    payload = data[syms["payload_start"]:syms["payload_end"]]
    stream_size = len(payload) - 4

    # The firmware road runs beside the other two.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        firmware_run = pool.submit(run_firmware, plugin, build, image_path, syms, work)
        image = run_image(plugin, image_path, syms, kernel_size, work)
        floor = run_floor(plugin, build, payload, image.pop("payload_address"), kernel_size, work)
        fw = firmware_run.result()
    return {
        "kernel_bytes": kernel_size,
        "stream_bytes": stream_size,
        "image": image,
        "firmware": fw,
        "floor": floor,
        "ratio": round(image["total"] / floor["total"], 6),
        "firmware_ratio": round(fw["total"] / image["total"], 6),
        "stub_share": round(fw["stub"] / fw["decoder"], 6),
        "image_per_byte": round(image["total"] / kernel_size, 4),
        "firmware_per_byte": round(fw["total"] / kernel_size, 4),
        "floor_per_byte": round(floor["total"] / kernel_size, 4),
        "overhead": overhead(map_path, len(data), stream_size),
    }


def byte_count(text):
    value = int(text, 0)
    if not 0x10000 <= value <= MAX_KERNEL:
        raise argparse.ArgumentTypeError("the kernel size must be between 64 KiB and %d MiB" % (MAX_KERNEL >> 20))
    return value


def main():
    p = argparse.ArgumentParser(prog="tovra-bench", description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help=argparse.SUPPRESS)
    p.add_argument("--kernel-size", type=byte_count, default=16 << 20, metavar="BYTES",
                   help="size of the generated kernel (default 16 MiB)")
    p.add_argument("--seed", type=int, default=1, help="seed of the generated kernel")
    p.add_argument("--json", metavar="FILE", help="also append the JSON line to FILE")
    p.add_argument("--work", help=argparse.SUPPRESS)
    a = p.parse_args()
    work = a.work or os.path.join(a.build, "bench", "work")
    os.makedirs(work, exist_ok=True)
    try:
        r = bench(os.path.abspath(a.build), a.kernel_size, a.seed, work)
    except BenchError as e:
        sys.exit("tovra-bench: %s" % e)
    line = json.dumps(r, sort_keys=True)
    print(report(r))
    print()
    print(line)
    if a.json:
        with open(a.json, "a") as f:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
