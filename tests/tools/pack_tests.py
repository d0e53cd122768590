#!/usr/bin/env python3
"""The packer and the image's layout checks: bad input gives a clear error
and writes nothing; every image it writes follows the layout rules, and an
image that breaks them is caught; PE readers nobody here wrote accept it."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path[:0] = [os.path.join(TOP, "tools"), os.path.join(TOP, "tests", "probe")]
import image_check  # noqa: E402
import make_probe  # noqa: E402
import tovra_pack  # noqa: E402

BUILD = os.environ.get("TOVRA_BUILD", os.path.join(TOP, "build"))
PACK = os.path.join(BUILD, "tovra-pack")
OBJECTS = os.path.join(BUILD, "target", "image-objects.txt")
SCRIPT = os.path.join(BUILD, "target", "image.ld")


class Packing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pack-tests.")
        self.kernel = self.path("kernel.bin")
        with open(os.path.join(BUILD, "target", "probe-base.bin"), "rb") as f:
            self.kernel_bytes = make_probe.make(f.read(), 64 * 1024)
        with open(self.kernel, "wb") as f:
            f.write(self.kernel_bytes)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def pack_cli(self, *args):
        return subprocess.run([PACK] + list(args), capture_output=True, text=True)


class BadInput(Packing):
    def expect_refused(self, args, message, status=1):
        image = self.path("out.img")
        r = self.pack_cli(*[a if a != "IMAGE" else image for a in args])
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertIn(message, r.stderr)
        self.assertFalse(os.path.exists(image), "an image was written")
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".tovra-pack")], [],
                         "a half-written file was left behind")

    def test_missing_kernel(self):
        self.expect_refused([self.path("nothing.bin"), "IMAGE"], "cannot read the kernel")

    def test_unreadable_kernel(self):
        self.expect_refused([self.dir, "IMAGE"], "cannot read the kernel")

    def test_empty_kernel(self):
        open(self.path("empty.bin"), "wb").close()
        self.expect_refused([self.path("empty.bin"), "IMAGE"], "is empty")

    def test_kernel_too_large_for_its_size_word(self):
        huge = self.path("huge.bin")
        with open(huge, "wb") as f:
            f.truncate(1 << 32)  # sparse: nothing is read before it is refused
        self.expect_refused([huge, "IMAGE"], "too large")

    def test_bad_kernel_bss(self):
        for value in ("-1", "lots", "0x100000000"):
            self.expect_refused([self.kernel, "IMAGE", "--kernel-bss", value], "--kernel-bss", status=2)

    def test_missing_arguments(self):
        self.expect_refused([self.kernel], "IMAGE", status=2)

    def test_failure_keeps_an_existing_image(self):
        image = self.path("out.img")
        with open(image, "wb") as f:
            f.write(b"previous image")
        r = self.pack_cli(self.path("nothing.bin"), image)
        self.assertEqual(r.returncode, 1)
        with open(image, "rb") as f:
            self.assertEqual(f.read(), b"previous image")


class Layout(Packing):
    def packed(self, kernel_bss=0):
        image, elf = self.path("out.img"), self.path("out.elf")
        tovra_pack.pack(self.kernel, image, OBJECTS, SCRIPT, kernel_bss=kernel_bss, elf_out=elf)
        with open(image, "rb") as f:
            return image, elf, f.read()

    def test_good_image_and_its_size_table(self):
        r = self.pack_cli(self.kernel, self.path("cli.img"), "--kernel-bss", "0x3000")
        self.assertEqual(r.returncode, 0, r.stderr)
        image, elf, data = self.packed(kernel_bss=0x3000)
        with open(self.path("cli.img"), "rb") as f:
            self.assertEqual(f.read(), data, "the command and the library pack alike")
        table, = struct.unpack_from("<I", data, 0x38)
        words = struct.unpack_from("<7I", data, table)
        self.assertEqual(words[:2], (6, 0x5A534C4B))
        size_word, = struct.unpack_from("<I", data, words[2])
        self.assertEqual(size_word, len(self.kernel_bytes))
        self.assertEqual(words[3:], (0x3000, 0x8000, 0x10000, 0))
        self.assertEqual(struct.unpack_from("<I", data, 0x2C)[0], len(data))

    def test_checks_catch_a_broken_header(self):
        image, elf, data = self.packed()
        start = image_check.Image(elf, data).sym("payload_start")
        end = image_check.Image(elf, data).sym("payload_end")
        stream = data[start:end - 4]
        self.assertEqual(image_check.check_image(elf, data, stream, len(self.kernel_bytes), 0), [])
        for offset, what in ((0x24, "magic"), (0x2C, "image end"), (0x38, "size table offset"),
                             (0x90, "SizeOfImage"), (0x5C, "SizeOfCode"), (0x110 + 8, ".data VirtualSize"),
                             (0x68, "AddressOfEntryPoint")):
            broken = bytearray(data)
            struct.pack_into("<I", broken, offset, struct.unpack_from("<I", data, offset)[0] + 4)
            problems = image_check.check_image(elf, bytes(broken), stream, len(self.kernel_bytes), 0)
            self.assertTrue(problems, "a wrong %s went unnoticed" % what)

    def test_checks_demand_each_stub_data_object_and_zeros_between(self):
        image, elf, data = self.packed()
        img = image_check.Image(elf, data)
        stream = data[img.sym("payload_start"):img.sym("payload_end") - 4]
        data_start = img.sections[".data"][0]
        objects = image_check.STUB_DATA
        self.assertIn(("runtime_virtual_base", 0x28, 8, (0x20000000).to_bytes(8, "little")), objects)
        used = set()
        for name, place, size, stored in objects:
            self.assertEqual(data[data_start + place:data_start + place + size], stored, name)
            used.update(range(place, place + size))
            for at in (place, place + size - 1):
                broken = bytearray(data)
                broken[data_start + at] ^= 0xFF
                problems = image_check.check_image(elf, bytes(broken), stream, len(self.kernel_bytes), 0)
                self.assertTrue(any(p.startswith(name + " holds") for p in problems), (name, at, problems))
        gap = min(set(range(0x28, 0x200)) - used)
        broken = bytearray(data)
        broken[data_start + gap] = 1
        problems = image_check.check_image(elf, bytes(broken), stream, len(self.kernel_bytes), 0)
        self.assertEqual(problems, ["the byte at .data+0x%x is not zero: only the stub's data may be" % gap])

    def test_an_object_in_data_without_a_place_fails_the_link(self):
        message = self.link_with('__attribute__((visibility("hidden"), section(".data.extra"))) int extra = 5;\n'
                                 '__attribute__((section(".text.boot_handover"))) int get_extra(void) { return extra; }\n',
                                 "-fpic -O2")
        self.assertIn("the object extra in .data has no place in the layout", message)

    def link_with(self, source, flags):
        """Packs with one more object, compiled from source: returns the error.
        What it adds goes into a section the image always keeps."""
        src = self.path("extra" + (".S" if flags == "asm" else ".c"))
        with open(src, "w") as f:
            f.write(source)
        obj = self.path("extra.o")
        cmd = ["arm-none-eabi-gcc", "-marm", "-march=armv7-a", "-c", src, "-o", obj]
        if flags != "asm":
            cmd += flags.split()
        subprocess.run(cmd, check=True)
        objects = self.path("objects.txt")
        with open(OBJECTS) as f, open(objects, "w") as out:
            out.write(f.read() + obj + "\n")
        with self.assertRaises(tovra_pack.PackError) as e:
            tovra_pack.pack(self.kernel, self.path("out.img"), objects, SCRIPT)
        self.assertFalse(os.path.exists(self.path("out.img")))
        return str(e.exception)

    def test_an_address_that_would_need_relocating_fails_the_link(self):
        message = self.link_with('    .section .text.boot_handover, "ax"\n    .word boot_entry\n', "asm")
        self.assertIn("would have to be applied when the image moves", message)

    def test_a_compiler_made_offset_table_fails_the_link(self):
        message = self.link_with("extern int boot_machine_number;\n"
                                 "__attribute__((section(\".text.boot_handover\")))\n"
                                 "int *extra(void) { return &boot_machine_number; }\n",
                                 "-fpic -O2")
        self.assertTrue("unexpected section .got" in message or "would have to be applied" in message, message)


class PeReaders(Packing):
    def test_sbverify_reads_the_pe_headers(self):
        image = self.path("out.img")
        tovra_pack.pack(self.kernel, image, OBJECTS, SCRIPT)
        r = subprocess.run(["sbverify", "--list", image], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("No signature table present", r.stdout + r.stderr)
        with open(image, "rb") as f:
            broken = bytearray(f.read())
        broken[0x40:0x44] = b"XX\0\0"
        with open(image, "wb") as f:
            f.write(broken)
        r = subprocess.run(["sbverify", "--list", image], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0, "sbverify accepted a file without a PE signature")

    def test_pefile_sees_an_arm_efi_application(self):
        import pefile
        image = self.path("out.img")
        tovra_pack.pack(self.kernel, image, OBJECTS, SCRIPT)
        pe = pefile.PE(image)
        self.assertEqual(pe.get_warnings(), [])
        self.assertEqual(pe.FILE_HEADER.Machine, 0x1C2)
        self.assertEqual(pe.OPTIONAL_HEADER.Magic, 0x10B)
        self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, 10)
        self.assertEqual([s.Name.rstrip(b"\0") for s in pe.sections], [b".text", b".data"])
        self.assertGreaterEqual(pe.OPTIONAL_HEADER.SizeOfImage, os.path.getsize(image))


if __name__ == "__main__":
    unittest.main()
