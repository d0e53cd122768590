// The kernel's device tree made from an arbitrary "dtb=" file, and the exit
// from boot services with it, on the fake firmware. The file lies at the
// start of whole pages, as the file loader leaves it, and its size is given.
// Invariants:
// - a tree the hand-over cannot use ends it before the exit, with
//   EFI_LOAD_ERROR and everything given back;
// - otherwise boot services are left and the new tree is valid, packed, at
//   most 2 MiB, without reservations, and /chosen holds the command line,
//   the initrd, the system table and the final memory map;
// - nothing but what is handed on stays taken, and no call breaks UEFI's
//   rules.
#include <string.h>

#include <vector>

#include "decompress/libfdt_cxx.h"
#include "stub/handover.h"
#include "tests/fuzz/fuzz.h"

namespace {

const char cmdline[] = "console=ttyAMA0 root=/dev/vda";

uint64_t chosen_number(const void *tree, const char *name, int size)
{
    int chosen = fdt_path_offset(tree, "/chosen");
    REQUIRE(chosen >= 0);
    int length;
    auto *value = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, name, &length));
    REQUIRE(value && length == size);
    uint64_t n = 0;
    for (int i = 0; i < size; i++)
        n = n << 8 | value[i];
    return n;
}

void check_tree(fake_firmware &fw, uint32_t address)
{
    const void *tree = reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
    REQUIRE(fdt_check_header(tree) == 0);
    REQUIRE(fdt_totalsize(tree) <= handover_tree_bytes);
    REQUIRE(fdt_num_mem_rsv(tree) == 0);
    int chosen = fdt_path_offset(tree, "/chosen");
    REQUIRE(chosen >= 0);
    int length;
    const void *bootargs = fdt_getprop(tree, chosen, "bootargs", &length);
    REQUIRE(bootargs && length == sizeof cmdline && !memcmp(bootargs, cmdline, sizeof cmdline));
    REQUIRE(chosen_number(tree, "tovra,initrd-start", 8) == 0x48000000);
    REQUIRE(chosen_number(tree, "tovra,initrd-end", 8) == 0x48001000);
    REQUIRE(chosen_number(tree, "tovra,uefi-system-table", 8) == address_of(&fw.system_table));
    REQUIRE(chosen_number(tree, "tovra,uefi-mmap-desc-size", 4) == fw.descriptor_size);
    REQUIRE(chosen_number(tree, "tovra,uefi-mmap-size", 4) == fw.memory_map().size() * fw.descriptor_size);
    void *final_map = reinterpret_cast<void *>(static_cast<uintptr_t>(chosen_number(tree, "tovra,uefi-mmap-start", 8)));
    REQUIRE(fw.pool.count(final_map));

    // Handed on: the tree's pages and the two maps.
    REQUIRE(fw.pages.count(address) && fw.pages.at(address).pages == handover_tree_bytes / EFI_PAGE_SIZE);
    fw.keep_pages(address);
    unsigned maps = 0;
    for (auto &[p, b] : fw.pool) {
        if (b.by_stub && !b.kept) {
            b.kept = true;
            maps++;
        }
    }
    REQUIRE(maps == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file((size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE * EFI_PAGE_SIZE + EFI_PAGE_SIZE);
    memcpy(file.data(), data, size);
    {
        fake_firmware fw;
        uint32_t tree = 0;
        handover_result r =
            finish_boot_handover(fw.image_handle, &tree, 0x48000000, 0x1000, cmdline,
                                 static_cast<uint32_t>(address_of(file.data())), static_cast<uint32_t>(size));
        if (r.status == EFI_SUCCESS) {
            REQUIRE(r.stage == handover_done && fw.exited);
            check_tree(fw, tree);
        } else {
            REQUIRE(r.status == EFI_LOAD_ERROR && r.stage == handover_failed && !fw.exit_called);
        }
        require_all_given_back(fw);
    }
    globals_at_load.restore();
    return 0;
}
