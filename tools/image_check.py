#!/usr/bin/env python3
"""Checks a linked boot image against the rules of its layout.

Every expected value is worked out here from the ELF's sections and symbols
and from the rules of the layout, independently of the linker script's own
arithmetic: the header words, the PE/COFF headers and section table, the size
table, the payload and its size word, the global offset table, the firmware
boot stub's data behind it, BSS, and the relocations that the image would
need if it were moved (only the ten words of the global offset table may
need one). Each check that fails adds one line to the list returned; an
empty list is a good image.
"""
import os
import struct
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stub_data  # noqa: E402

TEXT_START = 0x1000
FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
STACK_SIZE = 0x1000
HEAP_SIZE = 0x10000
KERNEL_TEXT_OFFSET = 0x8000
SIZE_TAG = 0x5A534C4B

GOT_OBJECTS = ["payload_end", "boot_heap_next", "payload_start", "boot_heap_count",
               "crc32_table", "boot_heap_end", "boot_error_halt", "boot_output_address",
               "boot_machine_number", "boot_heap_start"]

# BSS, object by object: name, size.
BSS_OBJECTS = [("boot_heap_end", 4), ("boot_heap_start", 4), ("boot_output_address", 4),
               ("boot_machine_number", 4), ("crc32_table", 1024), ("boot_heap_count", 4),
               ("boot_heap_next", 4)]

# The firmware boot stub's data in .data, behind the global offset table:
# name, place from the start of .data, size, bytes stored. Every other
# stored byte of .data past the table is zero.
STUB_DATA = stub_data.read()

# Relocation types that stay right wherever the image runs: distances between
# two places of the image, and markers.
R_ARM_POSITION_FREE = {
    0,    # NONE
    1,    # PC24
    3,    # REL32
    4,    # LDR_PC_G0
    10,   # THM_CALL
    11,   # THM_PC8
    28,   # CALL
    29,   # JUMP24
    30,   # THM_JUMP24
    40,   # V4BX
    42,   # PREL31
    45,   # MOVW_PREL_NC
    46,   # MOVT_PREL
    51,   # THM_JUMP19
    56,   # REL32_NOI
    102,  # THM_JUMP11
    103,  # THM_JUMP8
}
R_ARM_ABS32 = 2
# Types that place a symbol's absolute value: fine for link-time constants
# (absolute symbols), a relocation for anything else.
R_ARM_ABSOLUTE = {2, 5, 6, 8, 38, 43, 44, 47, 48, 55}


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def elf_symbols(elf_path):
    """Name to value of every named symbol of an ELF file."""
    with open(elf_path, "rb") as f:
        symtab = ELFFile(f).get_section_by_name(".symtab")
        return {s.name: s["st_value"] for s in symtab.iter_symbols() if s.name}


def copy_destination(kernel_address, kernel_size):
    """Where the image copies itself when the kernel would overlap it and no
    device tree lies in the copy's way: the kernel's end plus 0x900, rounded
    down to 256 bytes."""
    return (kernel_address + kernel_size + 0x900) & ~0xFF


def copy_load_address(load_address, kernel_address, kernel_size, boot_restart):
    """The load address of that copy: what it copies starts at the 32-byte
    boundary at or below the running boot_restart."""
    source = (load_address + boot_restart) & ~0x1F
    return copy_destination(kernel_address, kernel_size) - source + load_address


def _vli(data, pos):
    value = 0
    for i in range(9):
        if pos >= len(data):
            raise ValueError("the stream ends inside a number")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            return value, pos
    raise ValueError("a number of the stream is too long")


def check_stream(stream, kernel_size):
    """The XZ stream's structure: one stream, CRC32 check, one block whose
    filters are ARM branch-call-jump and LZMA2 with a 32 MiB dictionary, an
    index that records the kernel's size."""
    import zlib
    problems = []
    try:
        if len(stream) < 32 or stream[:6] != b"\xfd7zXZ\x00":
            return ["it does not begin with the XZ magic"]
        if stream[6:8] != b"\x00\x01":
            problems.append("its check is not CRC32")
        if struct.unpack_from("<I", stream, 8)[0] != zlib.crc32(stream[6:8]):
            problems.append("its stream header CRC is wrong")
        footer = stream[-12:]
        if footer[10:12] != b"YZ" or footer[8:10] != stream[6:8]:
            problems.append("it does not end in its stream footer (one stream, no padding)")
        index_size = (struct.unpack_from("<I", footer, 4)[0] + 1) * 4
        index_start = len(stream) - 12 - index_size
        header_size = (stream[12] + 1) * 4
        block = stream[12:12 + header_size]
        flags = block[1]
        if flags & 0x03 != 1:
            problems.append("its block does not have exactly two filters")
        pos = 2
        if flags & 0x40:
            _, pos = _vli(block, pos)
        if flags & 0x80:
            _, pos = _vli(block, pos)
        filters = []
        for _ in range((flags & 0x03) + 1):
            fid, pos = _vli(block, pos)
            size, pos = _vli(block, pos)
            filters.append((fid, bytes(block[pos:pos + size])))
            pos += size
        if filters != [(0x07, b""), (0x21, b"\x1a")]:
            problems.append("its filters are %s, not ARM branch-call-jump then LZMA2 "
                            "with a 32 MiB dictionary" % filters)
        index = stream[index_start:index_start + index_size]
        if not index or index[0] != 0:
            problems.append("its index is not where the footer says")
        else:
            records, pos = _vli(index, 1)
            if records != 1:
                problems.append("it has %d blocks, not one" % records)
            unpadded, pos = _vli(index, pos)
            uncompressed, pos = _vli(index, pos)
            if uncompressed != kernel_size:
                problems.append("it holds %d bytes, not the kernel's %d" % (uncompressed, kernel_size))
            if 12 + align_up(unpadded, 4) != index_start:
                problems.append("its block does not fill the stream up to the index")
    except (ValueError, IndexError, struct.error) as e:
        problems.append("it cannot be read: %s" % e)
    return problems


class Image:
    def __init__(self, elf_path, data):
        self.data = data
        with open(elf_path, "rb") as f:
            elf = ELFFile(f)
            self.sections = {s.name: (s["sh_addr"], s["sh_size"], s["sh_flags"], s["sh_type"])
                             for s in elf.iter_sections()}
            symtab = elf.get_section_by_name(".symtab")
            self.symbols = {}
            self.sizes = {}
            self.objects = set()
            self.absolute = set()
            symbol_list = list(symtab.iter_symbols())
            for sym in symbol_list:
                if sym.name and sym["st_info"]["type"] != "STT_SECTION":
                    self.symbols.setdefault(sym.name, sym["st_value"])
                    self.sizes.setdefault(sym.name, sym["st_size"])
                    if sym["st_info"]["type"] == "STT_OBJECT" and sym["st_shndx"] != "SHN_ABS":
                        self.objects.add((sym.name, sym["st_value"]))
                    if sym["st_shndx"] == "SHN_ABS":
                        self.absolute.add(sym.name)
            self.relocations = []
            for s in elf.iter_sections():
                if not isinstance(s, RelocationSection):
                    continue
                target = elf.get_section(s["sh_info"])
                if not target["sh_flags"] & 0x2:   # SHF_ALLOC
                    continue
                for r in s.iter_relocations():
                    sym = symbol_list[r["r_info_sym"]]
                    self.relocations.append((r["r_offset"], r["r_info_type"], sym.name,
                                             sym["st_shndx"] == "SHN_ABS", target.name))

    def sym(self, name):
        return self.symbols[name]

    def word(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def half(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]


def check_image(elf_path, data, stream, kernel_size, kernel_bss, verify_stream=True):
    img = Image(elf_path, data)
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s is 0x%x, not 0x%x" % (what, got, want))

    for name in ["boot_entry", "boot_restart", "boot_fixup_and_decompress", "firmware_stub_entry",
                 "firmware_reentry", "image_size_table", "payload_start", "payload_end",
                 "decompressed_size_word", "global_offset_table", "image_end"] + GOT_OBJECTS \
            + [name for name, _, _, _ in STUB_DATA]:
        if name not in img.symbols:
            problems.append("the symbol %s is missing" % name)
    if problems:
        return problems
    s = img.sym

    # Sections: nothing the compiler or linker adds to the rules.
    allowed = {".head", ".text", ".data", ".bss"}
    for name, (addr, size, flags, kind) in img.sections.items():
        if flags & 0x2 and size and name not in allowed:
            problems.append("an unexpected section %s is in the image" % name)
    data_start = img.sections[".data"][0]
    data_stored = img.sections[".data"][1]
    bss_start, bss_size = img.sections[".bss"][0], img.sections[".bss"][1]
    image_end = data_start + data_stored
    bss_end = bss_start + bss_size
    stack_end = bss_end + STACK_SIZE
    heap_end = stack_end + HEAP_SIZE
    data_vsize = align_up(heap_end - data_start, FILE_ALIGNMENT)
    text_size = data_start - TEXT_START

    expect("the file size", len(data), image_end)
    expect("the start of .text", img.sections[".text"][0], TEXT_START)
    expect("the start of .data", data_start % SECTION_ALIGNMENT, 0)
    expect(".data's stored size modulo the file alignment", data_stored % FILE_ALIGNMENT, 0)
    expect("the start of BSS", bss_start, image_end)
    expect("image_end", s("image_end"), image_end)
    if len(data) < TEXT_START or len(data) != image_end:
        return problems

    # Raw-image header words.
    expect("word 0x00", img.word(0x00), 0xE2255A4D)
    expect("word 0x04", img.word(0x04), 0xE2255A4D)
    for off in range(0x08, 0x20, 4):
        expect("word 0x%02x" % off, img.word(off), 0xE1A00000)
    expect("the branch at 0x20", img.word(0x20), 0xEA000000 | ((s("boot_entry") - 0x28) >> 2) & 0xFFFFFF)
    expect("boot_entry", s("boot_entry"), TEXT_START)
    expect("the magic at 0x24", img.word(0x24), 0x016F2818)
    expect("the load address at 0x28", img.word(0x28), 0)
    expect("the image end at 0x2c", img.word(0x2C), image_end)
    expect("the byte-order word", img.word(0x30), 0x04030201)
    expect("the table marker", img.word(0x34), 0x45454545)
    expect("the size table offset", img.word(0x38), s("image_size_table"))
    expect("the PE offset", img.word(0x3C), 0x40)

    # PE signature and COFF file header.
    if data[0x40:0x44] != b"PE\0\0":
        problems.append("the PE signature is missing")
    expect("Machine", img.half(0x44), 0x01C2)
    expect("NumberOfSections", img.half(0x46), 2)
    for off in (0x48, 0x4C, 0x50):
        expect("COFF word 0x%02x" % off, img.word(off), 0)
    expect("SizeOfOptionalHeader", img.half(0x54), 0x90)
    expect("Characteristics", img.half(0x56), 0x0306)

    # Optional header.
    expect("Magic", img.half(0x58), 0x010B)
    expect("linker version", img.half(0x5A), 2 | 20 << 8)
    expect("SizeOfCode", img.word(0x5C), text_size)
    expect("SizeOfInitializedData", img.word(0x60), data_vsize)
    expect("SizeOfUninitializedData", img.word(0x64), 0)
    expect("AddressOfEntryPoint", img.word(0x68), s("firmware_stub_entry"))
    expect("BaseOfCode", img.word(0x6C), TEXT_START)
    expect("BaseOfData", img.word(0x70), data_start)
    expect("ImageBase", img.word(0x74), 0)
    expect("SectionAlignment", img.word(0x78), SECTION_ALIGNMENT)
    expect("FileAlignment", img.word(0x7C), FILE_ALIGNMENT)
    expect("operating system version", img.word(0x80), 0)
    expect("image version", img.word(0x84), 1)
    expect("subsystem version", img.word(0x88), 0)
    expect("Win32VersionValue", img.word(0x8C), 0)
    expect("SizeOfImage", img.word(0x90), data_start + data_vsize)
    if img.word(0x90) < heap_end:
        problems.append("SizeOfImage does not cover the boot heap")
    expect("SizeOfHeaders", img.word(0x94), TEXT_START)
    expect("CheckSum", img.word(0x98), 0)
    expect("Subsystem", img.half(0x9C), 10)
    expect("DllCharacteristics", img.half(0x9E), 0)
    for off in range(0xA0, 0xB4, 4):
        expect("optional header word 0x%02x" % off, img.word(off), 0)
    expect("NumberOfRvaAndSizes", img.word(0xB4), 6)
    for off in range(0xB8, 0xE8, 4):
        expect("data directory word 0x%02x" % off, img.word(off), 0)

    # Section table.
    for off, name, vsize, addr, raw, flags in (
            (0xE8, b".text", text_size, TEXT_START, text_size, 0x60000020),
            (0x110, b".data", data_vsize, data_start, data_stored, 0xC0000040)):
        label = name.decode()
        if data[off:off + 8] != name.ljust(8, b"\0"):
            problems.append("the section header at 0x%x is not %s" % (off, label))
        expect(label + " VirtualSize", img.word(off + 8), vsize)
        expect(label + " VirtualAddress", img.word(off + 12), addr)
        expect(label + " SizeOfRawData", img.word(off + 16), raw)
        expect(label + " PointerToRawData", img.word(off + 20), addr)
        for extra in range(24, 36, 4):
            expect(label + " header word %d" % extra, img.word(off + extra), 0)
        expect(label + " Characteristics", img.word(off + 36), flags)

    expect("the fill word at 0x138", img.word(0x138), 0xE320F000)
    expect("the fill word at 0x13c", img.word(0x13C), 0xE320F000)
    if any(data[0x140:TEXT_START]):
        problems.append("the fill up to 0x1000 is not all zeros")

    # Size table.
    t = s("image_size_table")
    for i, want in enumerate([6, SIZE_TAG, s("decompressed_size_word"), kernel_bss,
                              KERNEL_TEXT_OFFSET, HEAP_SIZE, 0]):
        expect("size table word %d" % i, img.word(t + 4 * i), want)

    # Payload, size word and the zero fill behind it.
    start, end = s("payload_start"), s("payload_end")
    if data[start:end - 4] != stream:
        problems.append("the payload is not the XZ stream")
    if verify_stream:
        problems += ["the payload: " + p for p in check_stream(stream, kernel_size)]
    expect("decompressed_size_word's place", s("decompressed_size_word"), end - 4)
    expect("the size word", struct.unpack_from("<I", data, end - 4)[0], kernel_size)
    if any(data[end:data_start]):
        problems.append("the fill between the payload and .data is not all zeros")
    if end > data_start:
        problems.append("the payload runs into .data")

    # Global offset table: ten words, each the link address of its object.
    got = s("global_offset_table")
    expect("global_offset_table", got, data_start)
    for i, name in enumerate(GOT_OBJECTS):
        expect("GOT word %d (%s)" % (i, name), img.word(got + 4 * i), s(name))

    # The stub's data: each object at its place with its value, zeros between.
    covered = set(range(4 * len(GOT_OBJECTS)))
    for name, place, size, value in STUB_DATA:
        expect("the place of %s in .data" % name, s(name) - data_start, place)
        expect("the size of %s" % name, img.sizes[name], size)
        stored = data[data_start + place:data_start + place + size]
        if stored != value:
            problems.append("%s holds the bytes %s, not %s" % (name, stored.hex(" "), value.hex(" ")))
        covered.update(range(place, place + size))
    for place in range(data_stored):
        if place not in covered and data[data_start + place]:
            problems.append("the byte at .data+0x%x is not zero: only the stub's data may be" % place)
            break
    known = {"global_offset_table"} | {name for name, _, _, _ in STUB_DATA}
    for name, addr in sorted(img.objects):
        if data_start <= addr < image_end and name not in known:
            problems.append("the object %s in .data has no place in the layout" % name)

    # BSS, object by object.
    place = bss_start
    for name, size in BSS_OBJECTS:
        expect("the place of %s" % name, s(name), place)
        place += size
    expect("the size of BSS", bss_size, place - bss_start)

    # Relocations: only the ten GOT words may depend on where the image runs.
    got_words = {got + 4 * i: name for i, name in enumerate(GOT_OBJECTS)}
    seen = set()
    for offset, kind, sym, is_abs, section in img.relocations:
        if kind in R_ARM_POSITION_FREE:
            continue
        if kind in R_ARM_ABSOLUTE and is_abs:
            continue
        if kind == R_ARM_ABS32 and got_words.get(offset) == sym:
            seen.add(offset)
            continue
        problems.append("a relocation (type %d) against %s at 0x%x in %s would have to be "
                        "applied when the image moves" % (kind, sym or "?", offset, section))
    for offset, name in got_words.items():
        if offset not in seen:
            problems.append("GOT word at 0x%x does not hold the address of %s" % (offset, name))
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: image_check.py IMAGE.elf IMAGE")
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    img = Image(sys.argv[1], data)
    start, end = img.sym("payload_start"), img.sym("payload_end")
    size = struct.unpack_from("<I", data, end - 4)[0]
    t = img.sym("image_size_table")
    problems = check_image(sys.argv[1], data, data[start:end - 4], size, img.word(t + 12))
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
