#!/usr/bin/env python3
"""The image under real UEFI firmware: EDK2's boot manager and shell, and
U-Boot's bootefi, each loading and starting it as an EFI application.

The image's entry point declines with EFI_UNSUPPORTED until the firmware
boot flow is built, so these cases expect the firmware to get that status
back and the probe never to run."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import case, check, main  # noqa: E402
from firmware import (EDK2_FAILED, EDK2_STARTING, SHELL_RETURNED, UBOOT_FAILED, UBOOT_RETURNED,  # noqa: E402
                      UBOOT_STARTING, edk2_boot_manager, edk2_shell, uboot_bootefi)

SMALL = 16 * 1024
EFI_UNSUPPORTED = 0x80000003


def expect_not_entered(run):
    check(not run.report.has("entered"), "the probe ran")


@case
def edk2_boot_manager_starts_the_image(c):
    run = edk2_boot_manager(c, c.probe_image(SMALL))
    check(run.has(EDK2_STARTING), "EDK2's boot manager did not start the image")
    failed = run.find(EDK2_FAILED)
    check(failed and failed[0].group(1) == "Unsupported",
          "the boot manager did not get EFI_UNSUPPORTED back: %s" % [m.group(0) for m in failed])
    expect_not_entered(run)


# From the shell with load options, after its initrd command (which prints
# nothing when it found the file); the count-down before startup.nsh was cut
# short.
@case
def edk2_shell_starts_the_image(c):
    initrd = c.file("initrd.bin")
    with open(initrd, "wb") as f:
        f.write(os.urandom(4096))
    run = edk2_shell(c, c.probe_image(SMALL), 'console=ttyAMA0 quote="a b"', initrd=initrd)
    lines = run.lines
    check('FS0:\\> tovra.efi console=ttyAMA0 quote="a b"' in lines, "the shell did not run the image")
    after_initrd = lines[lines.index("FS0:\\> initrd initrd.img") + 1]
    check(after_initrd.startswith("FS0:\\> "), "the initrd command said: %s" % after_initrd)
    returned = run.find(SHELL_RETURNED)
    check(returned and int(returned[0].group(1), 16) == EFI_UNSUPPORTED,
          "the image returned %s" % [m.group(1) for m in returned])
    check(not run.has(r"Press ESC in 1 seconds"), "the shell waited out its count-down")
    check(run.status == 0, "the script did not power the machine off")
    expect_not_entered(run)


# U-Boot's bootefi, in SVC and in HYP mode.
def uboot_starts_the_image(c, hyp):
    run = uboot_bootefi(c, c.probe_image(SMALL), bootargs="console=ttyAMA0", hyp=hyp)
    check(run.has(UBOOT_STARTING), "U-Boot did not start the image")
    failed = run.find(UBOOT_FAILED)
    check(failed and int(failed[0].group(1)) == EFI_UNSUPPORTED & 0xFF,
          "U-Boot did not get EFI_UNSUPPORTED back: %s" % [m.group(0) for m in failed])
    check(run.has("^" + UBOOT_RETURNED + "$"), "bootefi did not return")
    expect_not_entered(run)


@case
def uboot_bootefi_svc_starts_the_image(c):
    uboot_starts_the_image(c, hyp=False)


@case
def uboot_bootefi_hyp_starts_the_image(c):
    uboot_starts_the_image(c, hyp=True)


if __name__ == "__main__":
    sys.exit(main())
