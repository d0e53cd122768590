#!/usr/bin/env python3
"""tovra-pack: packs a kernel into a boot image.

    tovra-pack KERNEL IMAGE [--kernel-bss BYTES]

Compresses KERNEL into one XZ stream (CRC32 check, ARM branch-call-jump
filter, LZMA2 with a 32 MiB dictionary, best compression), links the boot
program around it, checks the result against the image's layout rules and
writes IMAGE. On any failure IMAGE is left as it was: nothing, or nothing
new, is written.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_check  # noqa: E402

TOOL_PREFIX = "arm-none-eabi-"
XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB",
              "--threads=1", "--stdout"]
MAX_KERNEL = 0xFFFFFFFF


class PackError(Exception):
    pass


def compress(kernel):
    """One XZ stream of kernel, checked to have the structure the image needs."""
    r = subprocess.run(["xz"] + XZ_OPTIONS, input=kernel, capture_output=True)
    if r.returncode != 0:
        raise PackError("xz failed: " + r.stderr.decode(errors="replace").strip())
    problems = image_check.check_stream(r.stdout, len(kernel))
    if problems:
        raise PackError("xz made a stream the image cannot use: " + "; ".join(problems))
    return r.stdout


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise PackError("%s failed:\n%s" % (os.path.basename(cmd[0]), (r.stderr + r.stdout).strip()))
    return r.stdout


def link(objects, script, stream, kernel_size, kernel_bss, work):
    """Links the boot program around the payload; returns the ELF's path."""
    stream_path = os.path.join(work, "payload.xz")
    with open(stream_path, "wb") as f:
        f.write(stream)
    size_bytes = ", ".join("0x%02x" % b for b in struct.pack("<I", kernel_size))
    payload_s = os.path.join(work, "payload.S")
    with open(payload_s, "w") as f:
        f.write('''// The compressed kernel and, right behind its stream, the kernel's size.
    .section .payload, "a"
    .global payload_start, payload_end, decompressed_size_word
payload_start:
    .incbin "%s"
decompressed_size_word:
    .byte %s
payload_end:
''' % (stream_path, size_bytes))
    payload_o = os.path.join(work, "payload.o")
    run([TOOL_PREFIX + "as", "-o", payload_o, payload_s])
    elf = os.path.join(work, "image.elf")
    run([TOOL_PREFIX + "ld", "-nostdlib", "-static", "--gc-sections", "--emit-relocs",
         "--fatal-warnings", "--no-warn-rwx-segments",
         "--defsym=kernel_bss_size=%d" % kernel_bss,
         "-T", script, "-Map", os.path.join(work, "image.map"), "-o", elf]
        + objects + [payload_o])
    return elf


def pack(kernel_path, image_path, objects_list, script, kernel_bss=0, elf_out=None, stream=None, map_out=None):
    """Packs kernel_path into image_path. With stream given, that stream is used
    as it stands instead of compressing the kernel (the tests build damaged
    images this way); the size word still says the kernel's size. elf_out and
    map_out keep the linked ELF and the linker's map."""
    try:
        with open(kernel_path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size > MAX_KERNEL:
                raise PackError("the kernel %s is too large: its size does not fit in 32 bits" % kernel_path)
            kernel = f.read()
    except OSError as e:
        raise PackError("cannot read the kernel %s: %s" % (kernel_path, e.strerror))
    if not kernel:
        raise PackError("the kernel %s is empty" % kernel_path)
    if not 0 <= kernel_bss <= MAX_KERNEL:
        raise PackError("--kernel-bss must be between 0 and %d" % MAX_KERNEL)
    try:
        with open(objects_list) as f:
            objects = [line.strip() for line in f if line.strip()]
    except OSError as e:
        raise PackError("cannot read the object list %s: %s (build the project first)" % (objects_list, e.strerror))

    checked_stream = stream is None
    if stream is None:
        stream = compress(kernel)
    with tempfile.TemporaryDirectory(prefix="tovra-pack.") as work:
        elf = link(objects, script, stream, len(kernel), kernel_bss, work)
        binary = os.path.join(work, "image.bin")
        run([TOOL_PREFIX + "objcopy", "-O", "binary", elf, binary])
        with open(binary, "rb") as f:
            data = f.read()
        problems = image_check.check_image(elf, data, stream, len(kernel), kernel_bss,
                                           verify_stream=checked_stream)
        if problems:
            raise PackError("the linked image breaks its layout rules:\n  " + "\n  ".join(problems))
        if elf_out:
            shutil.copyfile(elf, elf_out)
        if map_out:
            shutil.copyfile(os.path.join(work, "image.map"), map_out)
        write_atomically(image_path, data)


def write_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tovra-pack.")
    except OSError as e:
        raise PackError("cannot write %s: %s" % (path, e.strerror))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except OSError as e:
        os.unlink(tmp)
        raise PackError("cannot write %s: %s" % (path, e.strerror))


def byte_count(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("'%s' is not a number of bytes" % text)
    if not 0 <= value <= MAX_KERNEL:
        raise argparse.ArgumentTypeError("%s is outside 0..%d" % (text, MAX_KERNEL))
    return value


def main():
    p = argparse.ArgumentParser(prog="tovra-pack",
                                description="Packs a kernel into a Tovra boot image.")
    p.add_argument("kernel", metavar="KERNEL", help="the kernel image to carry")
    p.add_argument("image", metavar="IMAGE", help="the boot image to write")
    p.add_argument("--kernel-bss", metavar="BYTES", type=byte_count, default=0,
                   help="memory the kernel needs past its own bytes (size table entry)")
    p.add_argument("--objects", required=True, help=argparse.SUPPRESS)
    p.add_argument("--script", required=True, help=argparse.SUPPRESS)
    a = p.parse_args()
    try:
        pack(a.kernel, a.image, a.objects, a.script, a.kernel_bss)
    except PackError as e:
        sys.exit("tovra-pack: %s" % e)


if __name__ == "__main__":
    main()
