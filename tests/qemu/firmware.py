"""Runners for the firmware road: the image started as an EFI application by
real UEFI firmware in qemu-system-arm, EDK2 (qemu-efi-arm) or U-Boot's
bootefi (u-boot-qemu).

Each runner makes the case's boot volume (a folder that QEMU shows as a FAT
disk), starts the machine, feeds the firmware what it waits for, and stops
when the machine ends (the probe ends it through semihosting; a shell script
or U-Boot powers it off once the image came back) or when the firmware has
moved past the image. It returns a Run: the machine's output, cleaned lines
of it, the probe's Report and the time the boot took.

    run = edk2_boot_manager(c, image)          # EFI/BOOT/BOOTARM.EFI, no load options
    run = edk2_shell(c, image, "quiet", initrd=path)
    run = uboot_bootefi(c, image, bootargs="quiet", hyp=True)

Machine options of the EDK2 runners: rng (virtio-rng-pci), tpm (a software
TPM 2.0), graphics ("ramfb" or "virtio-gpu-pci"), pci_bridge (a disk behind a
PCI-to-PCI bridge), files ({name on the volume: path}), memory (MiB), cpu,
extra (more QEMU arguments), timeout (s).

Every runner also takes trace ({address: name}): the machine then runs under
QEMU's gdb stub, and run.hits lists the registers at each of those addresses
as it was reached (rig.Case.traced). The firmware chooses where the image
goes; it puts it at the same place each time the same machine starts the
same volume, so a first boot finds it (image_base) and a second traces it.
"""
import contextlib
import os
import re
import selectors
import shutil
import subprocess
import time

from rig import QEMU, QEMU_ENV, Failure, Report, socket_path, stop, virt, wait_for_socket

AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
IMAGE_NAME = "tovra.efi"
PAGE = 0x1000
EFI_LOADER_CODE = 1
REMOVABLE_MEDIA_PATH = "EFI/BOOT/BOOTARM.EFI"

# What the firmware says about an application that returned an error (the
# status is the last word: "Unsupported" for EFI_UNSUPPORTED).
# The volume is a "UEFI Misc Device" (numbered when there are more disks).
EDK2_STARTING = re.compile(r'^BdsDxe: starting Boot[0-9A-F]{4} "UEFI Misc Device(?: \d+)?" from ')
EDK2_FAILED = re.compile(r'^BdsDxe: failed to start Boot[0-9A-F]{4} "UEFI Misc Device(?: \d+)?" from .*: (\w[\w ]*)$')
# The boot manager has given up on the volume and goes on to its shell.
EDK2_SHELL_STARTS = r'BdsDxe: (?:loading|starting) Boot[0-9A-F]{4} "EFI Internal Shell"'
# The shell's count-down before startup.nsh: any key but ESC cuts it short.
EDK2_SHELL_COUNTDOWN = r"Press ESC in \d+ seconds to skip startup\.nsh"
# The startup.nsh of edk2_shell reports the status the image returned with.
SHELL_RETURNED = re.compile(r"^rig: returned (0x[0-9A-Fa-f]+)$")
UBOOT_STARTING = re.compile(r"^Booting /" + re.escape(IMAGE_NAME) + "$")
UBOOT_FAILED = re.compile(r"^## Application failed, r = (\d+)$")
UBOOT_RETURNED = "rig: returned"

# Console control sequences: a cursor move starts a new line, the rest (colours,
# screen clearing, mode settings) goes.
CURSOR_MOVE = re.compile(r"\x1b\[\d*;\d*[Hf]")
CONTROL = re.compile(r"\x1b(?:\[[0-9;=?]*[A-Za-z]|[78]|[()][0-9A-Za-z])")


def clean(output):
    """The machine's output as plain lines: no ANSI sequences, no carriage
    returns, no trailing blanks."""
    text = CONTROL.sub("", CURSOR_MOVE.sub("\n", output)).replace("\r", "")
    return [line.rstrip() for line in text.split("\n")]


class Run:
    """One boot under firmware: status (QEMU's exit status; None when the
    rig stopped the machine), output (as it came), lines (clean), report
    (the probe's), seconds (wall time), hits (of a traced run)."""

    def __init__(self, status, output, seconds, hits=()):
        self.status = status
        self.output = output
        self.lines = clean(output)
        self.report = Report("\n".join(self.lines))
        self.seconds = seconds
        self.hits = list(hits)

    def find(self, pattern):
        """The clean lines that the regular expression matches, each as its
        match object."""
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        return [m for m in (regex.search(line) for line in self.lines) if m]

    def has(self, pattern):
        return bool(self.find(pattern))

    def firmware_lines(self):
        """What the firmware, its shell and the stub printed: every clean
        line before the probe's first."""
        lines = []
        for line in self.lines:
            if re.search(r"(?:^|\s)probe: ", line):
                break
            lines.append(line)
        return lines

    def stub_lines(self):
        """The stub's levelled lines, without their "EFI stub: " prefix."""
        return [m.group(1) for m in self.find(r"EFI stub: (.*)$")]


def run_machine(c, args, timeout, until=None, answers=(), trace=None):
    """Runs qemu-system-arm with args until it ends, or until its clean
    output matches the regular expression until (then the rig stops it).
    answers: (regular expression, bytes) pairs: once the output matches,
    the bytes go to the machine's console input (once each). With trace,
    under the gdb stub to the machine's end, without answers."""
    if trace:
        start = time.monotonic()
        hits, status, output = c.traced(args, trace, timeout=timeout)
        return Run(status, output, time.monotonic() - start, hits)
    cmd = QEMU + args
    c.say("$ " + " ".join(cmd))
    start = time.monotonic()
    q = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         env=QEMU_ENV)
    data = bytearray()
    pending = list(answers)
    stopped = timed_out = False
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(q.stdout, selectors.EVENT_READ)
            while True:
                left = start + timeout - time.monotonic()
                if left <= 0:
                    timed_out = True
                    break
                if not sel.select(min(left, 1.0)):
                    continue
                chunk = os.read(q.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
                if not pending and until is None:
                    continue
                text = "\n".join(clean(data.decode(errors="replace")))
                for answer in list(pending):
                    if re.search(answer[0], text):
                        q.stdin.write(answer[1])
                        q.stdin.flush()
                        pending.remove(answer)
                if until is not None and re.search(until, text):
                    stopped = True
                    break
    finally:
        stop(q)
        q.stdin.close()
        q.stdout.close()
    seconds = time.monotonic() - start
    output = data.decode(errors="replace")
    c.say(output.replace("\r", ""))
    if timed_out:
        raise Failure("the machine did not end within %d s" % timeout)
    status = None if stopped else q.returncode
    c.say("(%s after %.1f s)" % ("stopped by the rig" if stopped else "exit status %d" % status, seconds))
    return Run(status, output, seconds)


def volume(c, files, name="volume"):
    """A fresh folder for a FAT disk with files: {path on the volume: file}."""
    root = c.file(name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for target, source in files.items():
        path = os.path.join(root, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(source, path)
    return root


@contextlib.contextmanager
def swtpm(c):
    """A software TPM 2.0 on a unix socket, for QEMU's tpm-emulator, its
    state and log in the case's folder: gives QEMU's arguments for it, and
    stops it on leaving, whatever happened."""
    state = c.file("tpm-state")
    os.makedirs(state, exist_ok=True)
    with socket_path("ctrl.sock") as sock:
        cmd = ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
               "--ctrl", "type=unixio,path=" + sock, "--log", "file=%s,level=1" % c.file("swtpm.log")]
        c.say("$ " + " ".join(cmd))
        process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.STDOUT)
        try:
            if not wait_for_socket(sock, process):
                raise Failure("swtpm did not start")
            yield ["-chardev", "socket,id=chrtpm,path=" + sock,
                   "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]
        finally:
            stop(process)


def edk2_machine(c, disk, rng=False, graphics=None, pci_bridge=False, memory=512, cpu="cortex-a15", extra=()):
    """QEMU's arguments for EDK2 with the boot volume disk (a folder) and
    the chosen devices. EDK2 hangs with virtualization=on: not offered."""
    variables = c.file("AAVMF32_VARS.fd")
    shutil.copyfile(AAVMF_VARS, variables)
    args = virt(cpu, memory) + [
        "-drive", "if=pflash,format=raw,readonly=on,file=" + AAVMF_CODE,
        "-drive", "if=pflash,format=raw,file=" + variables,
        "-drive", "file=fat:rw:%s,format=raw" % disk,
        "-boot", "menu=on,splash-time=0"]
    if rng:
        args += ["-device", "virtio-rng-pci"]
    if graphics:
        args += ["-device", graphics]
    if pci_bridge:
        behind = c.file("behind-bridge.img")
        with open(behind, "wb") as f:
            f.truncate(1 << 20)
        args += ["-device", "pci-bridge,chassis_nr=1,id=br1",
                 "-device", "virtio-blk-pci,bus=br1,addr=1,drive=d1",
                 "-drive", "if=none,id=d1,format=raw,file=" + behind]
    return args + list(extra)


def edk2_run(c, disk, tpm, timeout, until=None, answers=(), trace=None, **machine):
    args = edk2_machine(c, disk, **machine)
    if not tpm:
        return run_machine(c, args, timeout, until=until, answers=answers, trace=trace)
    with swtpm(c) as tpm_args:
        return run_machine(c, args + tpm_args, timeout, until=until, answers=answers, trace=trace)


def image_base(run, image):
    """Where the firmware loaded the image, from the final memory map of a
    boot: the start of the lowest EfiLoaderCode region that can hold it
    (EDK2 merges the image's region with its shell's, which lies above)."""
    pages = -(-image.sym("size_of_image") // PAGE)
    regions = [d for d in run.report.memory_map() if d["type"] == EFI_LOADER_CODE and d["pages"] >= pages]
    if not regions:
        raise Failure("no EfiLoaderCode region of the final map holds the image")
    return min(d["phys"] for d in regions)


def edk2_boot_manager(c, image, files=None, tpm=False, timeout=60, **machine):
    """The image as EFI/BOOT/BOOTARM.EFI, started by EDK2's boot manager with
    empty load options. The rig stops the machine once the boot manager goes
    on to its shell (the image came back)."""
    disk = volume(c, dict(files or {}, **{REMOVABLE_MEDIA_PATH: image.path}))
    return edk2_run(c, disk, tpm, timeout, until=EDK2_SHELL_STARTS, **machine)


def edk2_shell(c, image, options="", initrd=None, files=None, before=(), answers=(), tpm=False, timeout=60,
               **machine):
    """The image started by the UEFI shell from startup.nsh as "tovra.efi
    OPTIONS" (the shell hands the whole line, program name included, to the
    image as its load options; "%" and "^" are the shell's own, "#" starts a
    comment), after "initrd initrd.img" when initrd is given and the shell
    command lines before; answers as run_machine's. When the image comes
    back, the script prints "rig: returned STATUS" and powers off."""
    files = dict(files or {}, **{IMAGE_NAME: image.path})
    script = ["FS0:"]
    if initrd:
        files["initrd.img"] = initrd
        script.append("initrd initrd.img")
    script += list(before)
    script += [(IMAGE_NAME + " " + options).rstrip(), 'echo "rig: returned %lasterror%"', "reset -s"]
    disk = volume(c, files)
    with open(os.path.join(disk, "startup.nsh"), "w", newline="\r\n") as f:
        f.write("\n".join(script) + "\n")
    # No boot option finds a program on the volume, so the boot manager
    # starts the shell; a key cuts its 5-second wait before the script.
    return edk2_run(c, disk, tpm, timeout, answers=[(EDK2_SHELL_COUNTDOWN, b"\r")] + list(answers), **machine)


def uboot(c, bootcmd, bootargs=None):
    """QEMU's arguments for U-Boot with an environment in pflash unit 1 that
    runs bootcmd at once, with bootargs when given."""
    env_txt = c.file("uboot-env.txt")
    with open(env_txt, "w") as f:
        f.write("bootdelay=0\n")
        if bootargs is not None:
            f.write("bootargs=%s\n" % bootargs)
        f.write("bootcmd=%s\n" % bootcmd)
    env = c.file("uboot-env.bin")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env, env_txt], check=True)
    os.truncate(env, 64 << 20)
    return ["-bios", UBOOT, "-drive", "if=pflash,format=raw,index=1,file=" + env]


def uboot_bootefi(c, image, bootargs=None, hyp=False, files=None, before=(), rng=False, memory=512,
                  cpu="cortex-a15", extra=(), timeout=60, trace=None):
    """The image loaded by U-Boot from its boot volume (a virtio FAT disk) to
    0x40400000 and started with "bootefi 0x40400000 ${fdtcontroladdr}";
    bootargs, when given, become its load options. hyp: virtualization=on,
    where U-Boot runs EFI applications in HYP mode with the MMU on. When the
    image comes back, U-Boot prints "rig: returned" and powers off. The
    commands before run first."""
    disk = volume(c, dict(files or {}, **{IMAGE_NAME: image.path}))
    bootcmd = "%svirtio scan; load virtio 0:1 0x40400000 %s; bootefi 0x40400000 ${fdtcontroladdr}; echo %s; poweroff" \
        % ("".join(command + "; " for command in before), IMAGE_NAME, UBOOT_RETURNED)
    args = virt(cpu, memory, options="virtualization=on" if hyp else "") + uboot(c, bootcmd, bootargs) + [
        "-drive", "if=virtio,format=raw,file=fat:rw:" + disk]
    if rng:
        args += ["-device", "virtio-rng-pci"]
    return run_machine(c, args + list(extra), timeout, trace=trace)
