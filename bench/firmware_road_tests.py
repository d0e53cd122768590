#!/usr/bin/env python3
"""The benchmark's firmware road on a small probe image: its counts are the
same in every run, and the plugin refuses to count when what ran is not the
image it was given."""
import concurrent.futures
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "qemu")]
import bench  # noqa: E402
import firmware  # noqa: E402
from rig import Failure, case, check, main  # noqa: E402

SMALL = 64 * 1024
RUNS = 4


def firmware_road(c, image, name, counted_path=None):
    work = c.file(name)
    os.makedirs(work, exist_ok=True)
    plugin = os.path.join(c.build.dir, "bench", "libinsn_count.so")
    try:
        return bench.run_firmware(plugin, c.build.dir, image.path, image.symbols, work, counted_path)
    except bench.BenchError as e:
        raise Failure(str(e))


# EDK2 takes its timer interrupts at the same instructions every time, so
# runs agree on every figure of the road, the firmware's share too. (Not on
# what EDK2 ran before it started the image: its disk reads complete when
# the host gets to them.) Without -icount the firmware's share differs by
# some hundred instructions from run to run; the runs go side by side,
# which shifts their timing further apart.
@case
def firmware_road_repeats(c):
    image = c.probe_image(SMALL)
    with concurrent.futures.ThreadPoolExecutor(max_workers=RUNS) as pool:
        runs = list(pool.map(lambda n: firmware_road(c, image, "run%d" % n), range(RUNS)))
    for counts in runs:
        counts.pop("before_entry")
    for n, counts in enumerate(runs):
        c.say("run %d: %s" % (n, counts))
    first = runs[0]
    check(first["stub"] > 0 and first["services"] > 0 and first["decoder"] > 0, "a part counted nothing")
    check(all(counts == first for counts in runs), "the runs counted differently")


# The plugin is handed a copy of the image with one instruction changed;
# EDK2 boots the image itself. A changed entry point means the image is
# never found; a changed instruction elsewhere is found when it runs.
@case
def firmware_road_refuses_other_code(c):
    image = c.probe_image(SMALL)
    entry = bench.pe_entry_point(image.data)
    for name, offset, refusal in [("entry", entry, "the image's entry point never ran"),
                                  ("reentry", image.sym("firmware_reentry") + 4,
                                   "the code differs from the image's")]:
        changed = bytearray(image.data)
        word, = struct.unpack_from("<I", changed, offset)
        struct.pack_into("<I", changed, offset, word ^ 0x00100000)
        path = c.file("changed-%s.img" % name)
        with open(path, "wb") as f:
            f.write(changed)
        try:
            got = firmware_road(c, image, name, counted_path=path)
        except Failure as e:
            c.say("%s changed: %s" % (name, e))
            check(refusal in str(e), "with the %s changed the run failed otherwise: %s" % (name, e))
            continue
        raise Failure("with the %s changed the plugin counted %s" % (name, got))


# Started twice, the image's counts would run from its first start: the
# UEFI shell starts it with a "dtb=" file that is not there, it comes back,
# and the shell starts it again, and this time it boots the kernel. (No
# -icount: the figures do not matter here, and the shell is slow under it.)
@case
def firmware_road_refuses_a_second_start(c):
    image = c.probe_image(SMALL)
    log = c.file("plugin.log")
    plugin = os.path.join(c.build.dir, "bench", "libinsn_count.so")
    run = firmware.edk2_shell(c, image, before=["tovra.efi dtb=missing.dtb"],
                              extra=bench.firmware_counting(plugin, image.path, image.symbols, log))
    check(run.report.verdict == "PASS", "the second start did not boot the kernel")
    check(len(run.find(r"^FS0:\\> tovra\.efi")) == 2, "the shell did not start the image twice")
    try:
        got = bench.plugin_lines(log)
    except bench.BenchError as e:
        c.say(str(e))
        check("the entry point ran again" in str(e) or "ran at a second place" in str(e),
              "the plugin refused otherwise: %s" % e)
        return
    raise Failure("the plugin counted %s" % got)


if __name__ == "__main__":
    sys.exit(main())
