#!/usr/bin/env python3
"""tovra-pack: packs a kernel into a boot image.

    tovra-pack KERNEL IMAGE [--kernel-bss BYTES]

Compresses KERNEL into one XZ stream (CRC32 check, ARM branch-call-jump
filter, LZMA2 with a 32 MiB dictionary, best compression), links the boot
program around it, checks the result against the image's layout rules and
writes IMAGE. On any failure or interruption IMAGE is left as it was:
nothing, or nothing new, is written, and no temporary file or folder stays.
IMAGE must be a regular file or not exist yet; a symbolic link is followed
and its target written.
"""
import argparse
import contextlib
import os
import re
import shutil
import signal
import stat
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
READ_CHUNK = 16 << 20
INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
BYTE_COUNT = re.compile(r"0|[1-9][0-9]*|0[xX][0-9a-fA-F]+")

FILE_KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
              (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket")]


class PackError(Exception):
    pass


class Interrupted(BaseException):
    """Raised by the command's signal handler: unwinds like KeyboardInterrupt."""


@contextlib.contextmanager
def temporary(create, remove):
    """Yields what create() makes and removes it when the block ends, however
    it ends. Interrupts are held while it is made and while it is removed, so
    none can fall between making it and keeping track of it, or skip its
    removal."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
    made = None
    try:
        try:
            made = create()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)  # an interrupt held meanwhile comes here
        yield made
    finally:
        if made is not None:
            try:
                signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
            finally:
                remove(made)
                signal.pthread_sigmask(signal.SIG_SETMASK, held)


def run(cmd, input=None, cwd=None):
    """Runs a tool; returns its output, or raises with its messages."""
    name = os.path.basename(cmd[0])
    try:
        r = subprocess.run(cmd, input=input, cwd=cwd, capture_output=True)
    except OSError as e:
        raise PackError("cannot run %s: %s" % (name, e.strerror))
    if r.returncode != 0:
        raise PackError("%s failed:\n%s" % (name, (r.stderr + r.stdout).decode(errors="replace").strip()))
    return r.stdout


def compress(kernel):
    """One XZ stream of kernel, checked to have the structure the image needs."""
    stream = run(["xz"] + XZ_OPTIONS, input=kernel)
    problems = image_check.check_stream(stream, len(kernel))
    if problems:
        raise PackError("xz made a stream the image cannot use: " + "; ".join(problems))
    return stream


def link(objects, script, stream, kernel_size, kernel_bss, work):
    """Links the boot program around the payload; returns the ELF's path."""
    with open(os.path.join(work, "payload.xz"), "wb") as f:
        f.write(stream)
    size_bytes = ", ".join("0x%02x" % b for b in struct.pack("<I", kernel_size))
    payload_s = os.path.join(work, "payload.S")
    with open(payload_s, "w") as f:
        # The assembler runs in the work folder, so the stream's name needs
        # no quoting whatever the folder's path holds.
        f.write('''// The compressed kernel and, right behind its stream, the kernel's size.
    .section .payload, "a"
    .global payload_start, payload_end, decompressed_size_word
payload_start:
    .incbin "payload.xz"
decompressed_size_word:
    .byte %s
payload_end:
''' % size_bytes)
    payload_o = os.path.join(work, "payload.o")
    run([TOOL_PREFIX + "as", "-o", payload_o, payload_s], cwd=work)
    elf = os.path.join(work, "image.elf")
    run([TOOL_PREFIX + "ld", "-nostdlib", "-static", "--gc-sections", "--emit-relocs",
         "--fatal-warnings", "--no-warn-rwx-segments",
         "--defsym=kernel_bss_size=%d" % kernel_bss,
         "-T", script, "-Map", os.path.join(work, "image.map"), "-o", elf]
        + objects + [payload_o])
    return elf


def read_kernel(path):
    """The kernel's bytes; of a device or a pipe no more than one byte past
    the largest size the size word holds is read."""
    too_large = PackError("the kernel %s is too large: its size does not fit in 32 bits" % path)
    chunks, total = [], 0
    try:
        with open(path, "rb") as f:
            if os.fstat(f.fileno()).st_size > MAX_KERNEL:
                raise too_large
            while total <= MAX_KERNEL:
                chunk = f.read(min(READ_CHUNK, MAX_KERNEL + 1 - total))
                if not chunk:
                    break
                chunks.append(chunk)
                total += len(chunk)
    except OSError as e:
        raise PackError("cannot read the kernel %s: %s" % (path, e.strerror))
    if total > MAX_KERNEL:
        raise too_large
    kernel = b"".join(chunks)
    if not kernel:
        raise PackError("the kernel %s is empty" % path)
    if kernel.startswith(b"\x7fELF"):
        raise PackError("the kernel %s is an ELF file: pack the raw kernel image "
                        "(for example made with objcopy -O binary)" % path)
    return kernel


def output_target(path):
    """The file that writing path replaces: path itself, or the end of the
    symbolic links it names. Anything but a regular file is refused."""
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return target
    except OSError as e:
        raise PackError("cannot write %s: %s" % (path, e.strerror))
    if not stat.S_ISREG(mode):
        kind = next((what for test, what in FILE_KINDS if test(mode)), "a special file")
        shown = "%s (a link to %s)" % (path, target) if os.path.islink(path) else path
        raise PackError("cannot write %s: it is %s, not a regular file" % (shown, kind))
    return target


def remove_file(path):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def write_atomically(path, data):
    """Replaces the regular file that path names (or creates it) with data:
    the old contents stay until the new ones are complete."""
    target = output_target(path)
    try:
        with temporary(lambda: tempfile.mkstemp(dir=os.path.dirname(target), prefix=".tovra-pack."),
                       lambda made: remove_file(made[1])) as (fd, tmp):
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(tmp, 0o644)
            os.replace(tmp, target)
    except OSError as e:
        raise PackError("cannot write %s: %s" % (path, e.strerror))


def make_work_folder():
    try:
        return tempfile.mkdtemp(prefix="tovra-pack.")
    except OSError as e:
        raise PackError("cannot make a temporary folder: %s" % e.strerror)


def pack(kernel_path, image_path, objects_list, script, kernel_bss=0, elf_out=None, stream=None, map_out=None):
    """Packs kernel_path into image_path. With stream given, that stream is used
    as it stands instead of compressing the kernel (the tests build damaged
    images this way); the size word still says the kernel's size. elf_out and
    map_out keep the linked ELF and the linker's map."""
    output_target(image_path)  # refuses a device or a FIFO before the long work
    kernel = read_kernel(kernel_path)
    if not 0 <= kernel_bss <= MAX_KERNEL:
        raise PackError("--kernel-bss must be between 0 and %d" % MAX_KERNEL)
    try:
        with open(objects_list) as f:
            objects = [line.strip() for line in f if line.strip()]
    except OSError as e:
        raise PackError("cannot read the object list %s: %s (build the project first)" % (objects_list, e.strerror))

    with temporary(make_work_folder, lambda made: shutil.rmtree(made, ignore_errors=True)) as work:
        checked_stream = stream is None
        if stream is None:
            stream = compress(kernel)
        try:
            elf = link(objects, script, stream, len(kernel), kernel_bss, work)
            binary = os.path.join(work, "image.bin")
            run([TOOL_PREFIX + "objcopy", "-O", "binary", elf, binary])
            with open(binary, "rb") as f:
                data = f.read()
            problems = image_check.check_image(elf, data, stream, len(kernel), kernel_bss,
                                               verify_stream=checked_stream)
        except OSError as e:
            raise PackError("cannot work in the temporary folder %s: %s" % (work, e.strerror))
        if problems:
            raise PackError("the linked image breaks its layout rules:\n  " + "\n  ".join(problems))
        for kept, out in ((elf, elf_out), (os.path.join(work, "image.map"), map_out)):
            if out:
                try:
                    shutil.copyfile(kept, out)
                except OSError as e:
                    raise PackError("cannot write %s: %s" % (out, e.strerror))
        write_atomically(image_path, data)


def byte_count(text):
    if not BYTE_COUNT.fullmatch(text):
        raise argparse.ArgumentTypeError("'%s' is not a number of bytes: give it in decimal or as 0x-hexadecimal" % text)
    value = int(text, 0)
    if value > MAX_KERNEL:
        raise argparse.ArgumentTypeError("%s is more than %d" % (text, MAX_KERNEL))
    return value


def values_joined(argv):
    """argv with each --kernel-bss joined to its value: argparse takes a value
    that starts with '-' for a missing one, and it must be refused as a
    number instead."""
    out = []
    rest = iter(argv)
    for arg in rest:
        if arg == "--":
            out.append(arg)
            out.extend(rest)
            break
        value = next(rest, None) if arg == "--kernel-bss" else None
        out.append(arg if value is None else arg + "=" + value)
    return out


interrupted_by = None


def on_interrupt(signum, frame):
    # Only the first interrupt unwinds: the clean-up it starts runs to its end.
    global interrupted_by
    if interrupted_by is None:
        interrupted_by = signum
        raise Interrupted()


def main():
    p = argparse.ArgumentParser(prog="tovra-pack",
                                description="Packs a kernel into a Tovra boot image.")
    p.add_argument("kernel", metavar="KERNEL", help="the kernel image to carry")
    p.add_argument("image", metavar="IMAGE", help="the boot image to write")
    p.add_argument("--kernel-bss", metavar="BYTES", type=byte_count, default=0,
                   help="memory the kernel needs past its own bytes (size table entry), "
                        "in decimal or as 0x-hexadecimal")
    p.add_argument("--objects", required=True, help=argparse.SUPPRESS)
    p.add_argument("--script", required=True, help=argparse.SUPPRESS)
    for signum in INTERRUPTS:
        signal.signal(signum, on_interrupt)
    try:
        try:
            a = p.parse_args(values_joined(sys.argv[1:]))
            pack(a.kernel, a.image, a.objects, a.script, a.kernel_bss)
        except PackError as e:
            sys.exit("tovra-pack: %s" % e)
    except Interrupted:  # also while the error above is on its way
        sys.stderr.write("tovra-pack: interrupted by %s\n" % signal.Signals(interrupted_by).name)
        sys.stderr.flush()
        # End by the signal itself, so that whoever started the packer sees it.
        signal.signal(interrupted_by, signal.SIG_DFL)
        os.kill(os.getpid(), interrupted_by)


if __name__ == "__main__":
    main()
