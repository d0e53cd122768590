"""What a kernel on the firmware road is handed, made by hand, for proving
the probe's report on the boot-loader road: a device tree whose /chosen
points at an initrd, a final memory map and a system table with the
configuration tables the stub installs, laid out as SetVirtualAddressMap
leaves them (some pointers converted to virtual addresses)."""
import random
import struct
import zlib

from rig import device_tree

SYSTEM_TABLE_SIGNATURE = 0x5453595320494249
MEMORY_RUNTIME = 1 << 63
PAGE = 0x1000
DESCRIPTOR_SIZE = 48        # as EDK2 reports it: 40 bytes and a pad

CPU_STATE = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
SCREEN_INFO = "e03fc20a-85dc-406e-b90e-4ab502371d95"
MEMRESERVE = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
RANDOM_SEED = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG = "b7799cb0-eca2-4943-9667-1fae07b747fa"
RT_PROPERTIES = "eb66918a-7eef-402a-842e-931d21c38ae9"
TCG2_FINAL_EVENTS = "1e2ed096-30e2-4254-bd89-863bbef82325"
DEVICE_TREE = "b1b621d5-f19c-41a5-830b-d9152c69aae0"


def guid_bytes(text):
    """A GUID's 16 bytes in memory order from its text form."""
    parts = text.split("-")
    return struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16)) + \
        bytes.fromhex(parts[3] + parts[4])


def descriptor(kind, phys, pages, attr, virt=None):
    return {"type": kind, "phys": phys, "virt": phys if virt is None else virt, "pages": pages, "attr": attr}


def descriptor_bytes(d):
    return struct.pack("<IIQQQQ", d["type"], 0, d["phys"], d["virt"], d["pages"], d["attr"]).ljust(DESCRIPTOR_SIZE, b"\0")


def virtual(descriptors, phys):
    """phys as a runtime service would see it after SetVirtualAddressMap."""
    for d in descriptors:
        if d["attr"] & MEMORY_RUNTIME and d["phys"] <= phys < d["phys"] + d["pages"] * PAGE:
            return phys - d["phys"] + d["virt"]
    raise ValueError("0x%x is in no runtime region" % phys)


class Handover:
    """The records, at fixed places: ram (base, size) for the tree's memory
    node, firmware the region of runtime data that holds the system table,
    its tables and the memory map, initrd where the initrd's bytes go."""

    def __init__(self, ram, firmware, initrd, seed=7):
        rng = random.Random(seed)
        self.ram = ram
        self.firmware = firmware
        self.initrd_address = initrd
        self.initrd = rng.randbytes(10000)
        base, size = ram
        fw_pages = 0x10
        # Runtime data converted to 0x20000000, runtime code left 1:1, a
        # runtime device converted too.
        self.descriptors = [
            descriptor(7, base, (firmware - base) // PAGE, 0xF),
            descriptor(6, firmware, fw_pages, MEMORY_RUNTIME | 0xF, virt=0x20000000),
            descriptor(5, firmware + fw_pages * PAGE, fw_pages, MEMORY_RUNTIME | 0xF),
            descriptor(7, firmware + 2 * fw_pages * PAGE, (base + size - firmware) // PAGE - 2 * fw_pages, 0xF),
            descriptor(11, 0x09000000, 1, MEMORY_RUNTIME | 0x1, virt=0x20010000),
        ]
        self.system_table = firmware
        self.config_address = firmware + 0x100
        self.map_address = firmware + 0x4000
        self.tables = {
            CPU_STATE: (firmware + 0x400, struct.pack("<4I", 0x600001D3, 0x30C5187D, 0x800001D3, 0x30C50878)),
            SCREEN_INFO: (firmware + 0x440, bytes(range(0x40, 0x80))),
            MEMRESERVE: (firmware + 0x480, bytes(16)),
            RANDOM_SEED: (firmware + 0x500, struct.pack("<I", 40) + rng.randbytes(40)),
            RT_PROPERTIES: (firmware + 0x600, struct.pack("<HHI", 1, 8, 0x1B0)),
            TPM_LOG: (firmware + 0x1000, self.tpm_log(rng)),
            TCG2_FINAL_EVENTS: (firmware + 0x2000, struct.pack("<QQ", 1, 2) + rng.randbytes(300)),
            DEVICE_TREE: (firmware + 0x700, b"\xd0\x0d\xfe\xed"),
        }
        # The RT properties table as a converted pointer; the rest physical.
        self.converted = {RT_PROPERTIES}

    @staticmethod
    def tpm_log(rng):
        log = rng.randbytes(300)
        return struct.pack("<IIB", len(log), 164, 2) + log + bytes(3)

    def table_pointer(self, guid):
        address = self.tables[guid][0]
        return virtual(self.descriptors, address) if guid in self.converted else address

    def firmware_blob(self):
        """The runtime data region's bytes, from self.firmware."""
        blob = bytearray(0x10000)
        entries = b"".join(guid_bytes(g) + struct.pack("<I", self.table_pointer(g)) for g in self.tables)
        blob[0x100:0x100 + len(entries)] = entries
        for address, data in self.tables.values():
            blob[address - self.firmware:address - self.firmware + len(data)] = data
        mmap = self.memory_map()
        blob[0x4000:0x4000 + len(mmap)] = mmap
        table = bytearray(struct.pack("<QIIII", SYSTEM_TABLE_SIGNATURE, 0x20046, 72, 0, 0))
        # FirmwareVendor .. BootServices (none after the exit), then the
        # entries and the converted ConfigurationTable pointer.
        table += struct.pack("<10I", 0, 0x10000, 0, 0, 0, 0, 0, 0, virtual(self.descriptors, self.firmware + 0x800), 0)
        table += struct.pack("<II", len(self.tables), virtual(self.descriptors, self.config_address))
        struct.pack_into("<I", table, 16, zlib.crc32(bytes(table)))
        blob[0:len(table)] = table
        return bytes(blob)

    def memory_map(self):
        return b"".join(descriptor_bytes(d) for d in self.descriptors)

    def chosen(self, placeholders=False):
        """The /chosen properties in the stub's order: (name, value bytes)."""
        mmap = (0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF) if placeholders else \
            (self.map_address, len(self.memory_map()), DESCRIPTOR_SIZE, 1)
        return [
            ("bootargs", b'console=ttyAMA0 quote="a b" back\\slash\0'),
            ("tovra,initrd-start", struct.pack(">Q", self.initrd_address)),
            ("tovra,initrd-end", struct.pack(">Q", self.initrd_address + len(self.initrd))),
            ("tovra,uefi-system-table", struct.pack(">Q", self.system_table)),
            ("tovra,uefi-mmap-start", struct.pack(">Q", mmap[0])),
            ("tovra,uefi-mmap-size", struct.pack(">I", mmap[1])),
            ("tovra,uefi-mmap-desc-size", struct.pack(">I", mmap[2])),
            ("tovra,uefi-mmap-desc-ver", struct.pack(">I", mmap[3])),
        ]

    def tree(self, path, placeholders=False):
        base, size = self.ram
        chosen = "".join("    %s = [%s];\n" % (name, value.hex()) for name, value in self.chosen(placeholders))
        return device_tree(path, "/dts-v1/;\n/memreserve/ 0x%x 0x1000;\n/ {\n"
                           "  #address-cells = <2>; #size-cells = <1>;\n"
                           "  memory@%x { device_type = \"memory\"; reg = <0 0x%x 0x%x>; };\n"
                           "  chosen {\n%s  };\n};\n" % (self.firmware, base, base, size, chosen))
