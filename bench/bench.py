#!/usr/bin/env python3
"""tovra-bench: what the image costs, in guest instructions and in bytes.

    tovra-bench [--kernel-size BYTES] [--seed N] [--json FILE]

Packs a generated kernel of a real kernel's shape (make_kernel.py) and boots
it twice under qemu-system-arm -M virt -cpu cortex-a15, counting guest
instructions exactly with the insn_count plugin:

- the image, started by QEMU's own loader (-kernel), from its first
  instruction to the kernel's first instruction;
- the floor: the same XZ Embedded objects decoding the same payload from
  the same address into the same place, in a harness that does nothing
  else (bench/floor), from its first instruction to the kernel's.

Both times the kernel (the probe) checks that it arrived intact. Prints a
table and then one JSON line with every figure; --json FILE also appends
that line to FILE. The image's overhead is its file size less the XZ
stream, split by the linker's map into code, read-only data (header words,
PE/COFF headers, size table, constants, the size word), data and padding.
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(TOP, "tools")]
import image_check  # noqa: E402
import make_kernel  # noqa: E402
import tovra_pack  # noqa: E402

RAM = 0x40000000
LOAD = RAM + 0x10000            # where QEMU's loader puts the image
KERNEL = RAM + 0x8000           # memory start + 0x8000
MACHINE = ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"]
KERNEL_WORK = 0x3000            # what the probe needs past its bytes
FLOOR_MAGIC = 0x4C465654
DEVICE_TREE_SIZE = 1 << 20
MAX_KERNEL = 64 << 20           # stays below QEMU's device tree and the floor harness
RATIO_GOAL = 1.03
OVERHEAD_GOAL = 40 * 1024
UART_PASS = "probe: PASS"


class BenchError(Exception):
    pass


def qemu(plugin, marks, args, log):
    """Runs qemu with the plugin watching marks; returns {address: count}."""
    plugin_arg = plugin + "".join(",at=0x%x" % m for m in marks)
    cmd = (["qemu-system-arm"] + MACHINE + ["-nographic", "-nic", "none", "-monitor", "none",
           "-semihosting-config", "enable=on,target=native",
           "-plugin", plugin_arg, "-d", "plugin", "-D", log] + args)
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
                  ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (harness_path, base),
                   "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (payload_path, payload_address),
                   "-device", "loader,addr=0x%x,cpu-num=0" % base],
                  os.path.join(work, "floor.log"))
    if any(m not in counts for m in marks):
        raise BenchError("the floor harness did not run from its start to the kernel")
    return {"total": counts[KERNEL] - counts[base],
            "decoder": counts[syms["xz_dec_end"]] - counts[syms["xz_crc32_init"]]}


# In the linker's map: an output section (at the line's start), and an input
# section inside it (one space in).
MAP_OUTPUT = re.compile(r"^(\.\S+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+")
MAP_INPUT = re.compile(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\S")
STORED = (".head", ".text", ".data")     # the output sections the file holds


def overhead(map_path, file_size, stream_size):
    """The file less the XZ stream, split into code, read-only data, data and
    padding (everything that no input section holds)."""
    with open(map_path) as f:
        text = f.read()
    text = text[text.index("Linker script and memory map"):]
    # Names too long for their column stand alone on a line: join them up.
    text = re.sub(r"^ (\.\S+)\n\s+(0x)", r" \1 \2", text, flags=re.M)
    split = {"code": 0, "read-only data": 0, "data": 0}
    output = None
    for line in text.splitlines():
        m = MAP_OUTPUT.match(line)
        if m:
            output = m.group(1)
            continue
        m = MAP_INPUT.match(line)
        if not m or output not in STORED:
            continue
        name, size = m.group(1), int(m.group(3), 16)
        if name.startswith(".text"):
            split["code"] += size
        elif name.startswith((".head", ".rodata", ".image_size_table")):
            split["read-only data"] += size
        elif name == ".payload":
            split["read-only data"] += size - stream_size     # the size word
        elif name.startswith(".data"):
            split["data"] += size
        else:
            raise BenchError("the map has a stored section of no known kind: %s" % name)
    total = file_size - stream_size
    split["padding"] = total - sum(split.values())
    split["total"] = total
    return split


def kib(n):
    return "%.1f KiB" % (n / 1024)


def report(r):
    size = r["kernel_bytes"]
    img, flo = r["image"], r["floor"]
    rows = [
        "Tovra boot benchmark: kernel of %s bytes (%.1f MiB), XZ stream of %s bytes (%.2fx)"
        % (format(size, ","), size / (1 << 20), format(r["stream_bytes"], ","), size / r["stream_bytes"]),
        "qemu-system-arm %s, QEMU's loader (-kernel): the image %s"
        % (" ".join(MACHINE), "moved itself above the kernel" if img["moved"] else "ran in place"),
        "",
        "%-44s %15s %9s" % ("guest instructions", "count", "per byte"),
    ]

    def row(label, n):
        rows.append("%-44s %15s %9.3f" % (label, format(n, ","), n / size))

    row("image: first instruction to kernel entry", img["total"])
    row("  entry, memory start, overlap test, move", img["start_up"])
    row("  GOT fix-up, BSS clear, caches, driver", img["fixup_to_decoder"])
    row("  decoder (xz_crc32_init to xz_dec_end)", img["decoder"])
    row("  driver's end, cleans, hand-over", img["after_decoder"])
    row("floor: first instruction to kernel entry", flo["total"])
    row("  decoder (xz_crc32_init to xz_dec_end)", flo["decoder"])
    rows.append("%-44s %15.4f %9s" % ("ratio image / floor (goal <= %.2f)" % RATIO_GOAL, r["ratio"],
                                      "met" if r["ratio"] <= RATIO_GOAL else "MISSED"))
    rows += ["", "%-44s %15s" % ("image overhead: file size - XZ stream", "bytes")]
    o = r["overhead"]
    for part in ("code", "read-only data", "data", "padding"):
        rows.append("%-44s %15s" % ("  " + part, format(o[part], ",")))
    rows.append("%-44s %15s   %s (goal <= %s: %s)" % ("  total", format(o["total"], ","), kib(o["total"]),
                                                   kib(OVERHEAD_GOAL),
                                                   "met" if o["total"] <= OVERHEAD_GOAL else "MISSED"))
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

    image = run_image(plugin, image_path, syms, kernel_size, work)
    floor = run_floor(plugin, build, payload, image.pop("payload_address"), kernel_size, work)
    return {
        "kernel_bytes": kernel_size,
        "stream_bytes": stream_size,
        "image": image,
        "floor": floor,
        "ratio": round(image["total"] / floor["total"], 6),
        "image_per_byte": round(image["total"] / kernel_size, 4),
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
