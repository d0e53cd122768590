// The device tree the kernel receives, the exit from boot services with the
// final memory map, and the virtual map of the runtime services: the end of
// the firmware path before the decompressor takes over.
#ifndef TOVRA_STUB_HANDOVER_H
#define TOVRA_STUB_HANDOVER_H

#include <stdint.h>

#include "stub/efi.h"
#include "stub/memory.h"

// The new tree's allocation: the tree is packed at its start, the rest
// stays allocated.
constexpr uint32_t handover_tree_bytes = 0x200000;

// The tree the firmware publishes as a configuration table, when its header
// is valid (and puts its reservation and structure blocks on the 8- and
// 4-byte boundaries that libfdt reads them at), with its total size into
// *size; 0 (and *size untouched) when there is none or its header is bad
// (then after an error line).
uint32_t find_config_table_fdt(uint32_t *size);

// Once ExitBootServices has been called, even when it failed, UEFI allows
// nothing but GetMemoryMap and ExitBootServices: the firmware may already
// have shut part of itself down. So where a hand-over ends decides what its
// caller may still do.
enum handover_stage : uint32_t {
    // Boot services are left (status EFI_SUCCESS).
    handover_done,
    // Failed before ExitBootServices was called: boot services are intact,
    // and the routine has given back what it took. The caller may log,
    // release what it took itself and return the status to the firmware.
    handover_failed,
    // ExitBootServices was called and the exit failed for good. The caller
    // returns the status to the firmware at once: no firmware call, no
    // console output, nothing released (what was taken stays allocated and
    // every installed table stays, so that none points at freed memory).
    handover_exit_failed,
};

struct handover_result {
    EFI_STATUS status;
    handover_stage stage;
};

// Builds the kernel's tree in 2 MiB of pages below 4 GiB, from source_tree
// (0: a new empty tree; source_tree_size 0: no size to check it against),
// with "bootargs" from cmdline (NULL or empty: left as the source has it),
// the initrd's place (initrd_length 0: none), the system table and the
// final memory map in /chosen; leaves boot services with that map, and then
// gives the runtime services their virtual map unless that is ruled out.
//
// *tree_address is written as soon as the pages are taken. Results:
// - handover_done: *tree_address is the packed tree, boot services are gone.
// - handover_failed: the error lines are logged, the tree's pages and the
//   memory-map buffers are given back (the caller must not release
//   *tree_address); the status is that of the first memory map, or
//   EFI_LOAD_ERROR.
// - handover_exit_failed: the status of the exit's last failing call;
//   nothing was logged or given back after the first ExitBootServices.
// The source tree is never released here.
handover_result finish_boot_handover(EFI_HANDLE image_handle, uint32_t *tree_address, uint64_t initrd_address,
                                     uint64_t initrd_length, const char *cmdline, uint32_t source_tree,
                                     uint32_t source_tree_size);

// Called with the final memory map between GetMemoryMap and ExitBootServices:
// it may call no firmware service.
typedef EFI_STATUS (*exit_map_callback)(memory_map_request *request, void *context);

// Takes the final map into a new buffer (request, all six fields), runs the
// callback on it, disables PCI bus mastering when "disable_early_pci_dma" is
// given, and calls ExitBootServices; on EFI_INVALID_PARAMETER (the map
// changed) takes the map once more into the same buffer, runs the callback
// again and calls ExitBootServices a second and last time. handover_failed
// only before the first ExitBootServices (the buffer is then freed);
// afterwards every failure is handover_exit_failed and the buffer stays.
handover_result exit_boot_services_with_map(EFI_HANDLE image_handle, memory_map_request *request, void *context,
                                            exit_map_callback callback);

// What finish_boot_handover passes its callback.
struct exit_callback_context {
    EFI_MEMORY_DESCRIPTOR *runtime_descriptors;  // the first map's buffer, reused
    uint32_t runtime_capacity;                   // its size in bytes
    int32_t *runtime_descriptor_count;
    uint32_t new_tree;
    uint8_t virtual_map;  // set by the callback: the array holds a map for SetVirtualAddressMap
};

// Fills in the runtime map (build_runtime_map) and the tree's four
// memory-map properties in place; EFI_LOAD_ERROR when the tree refuses.
EFI_STATUS exit_boot_services_callback(memory_map_request *request, void *context);

// Gives every runtime descriptor of the map its virtual address (from
// runtime_virtual_base, congruent with the physical one modulo 64 KiB, and
// modulo 2 MiB for 2 MiB-aligned regions of 2 MiB or more; or the physical
// one with identity_runtime_map) and copies it into out, *count of them.
// True when out then holds the map for SetVirtualAddressMap; false, with
// every runtime descriptor at VirtualStart = PhysicalStart and *count 0,
// with "novamap" and when the runtime descriptors do not fit in out_bytes
// (no virtual map is made then, as with "novamap").
bool build_runtime_map(EFI_MEMORY_DESCRIPTOR *map, uint32_t map_bytes, uint32_t descriptor_size,
                       EFI_MEMORY_DESCRIPTOR *out, uint32_t out_bytes, int32_t *count);

#endif
