// The stub's only ways to the firmware's memory map, to whole pages and to
// the configuration tables, with the address arithmetic that goes with them.
// They run while boot services are available and log nothing: their callers
// log their own failures.
#ifndef TOVRA_STUB_MEMORY_H
#define TOVRA_STUB_MEMORY_H

#include <stdint.h>

#include "stub/efi.h"

// The end of the stub's 32-bit reach: no address it keeps lies at or above it.
constexpr uint64_t four_gib = 1ull << 32;

// x rounded up to alignment, a power of two, modulo 2^64; 0 stays 0.
inline uint64_t round_up(uint64_t x, uint64_t alignment)
{
    return (x + alignment - 1) & ~(alignment - 1);
}

// The memory at a 32-bit address.
inline uint8_t *at_address(uint32_t address)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

// Six variables of the caller, through which fetch_memory_map returns a map
// (UINTN is 32 bits here). map_buffer, map_bytes, descriptor_size and
// buffer_bytes are never NULL; the exit from boot services needs all six.
struct memory_map_request {
    EFI_MEMORY_DESCRIPTOR **map_buffer;  // the EfiLoaderData pool buffer that holds the map
    UINTN *map_bytes;                    // the map's size; also GetMemoryMap's in/out size
    UINTN *descriptor_size;              // the firmware's stride: walk the map by it, never by sizeof
    UINT32 *descriptor_version;          // may be NULL
    UINTN *map_key;                      // for ExitBootServices; may be NULL
    UINTN *buffer_bytes;                 // the buffer's capacity
};
static_assert(sizeof(memory_map_request) == 24);

// Descriptor i of a map, at the firmware's stride. Only whole descriptors
// count: a map size that is no multiple of the stride leaves a part of one
// at its end, which may run past the buffer.
inline EFI_MEMORY_DESCRIPTOR *map_descriptor(EFI_MEMORY_DESCRIPTOR *map, uint32_t i, uint32_t descriptor_size)
{
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(map) + i * descriptor_size);
}

// Room for this many more descriptors stays in a map's buffer, so that the
// map can be taken again into the same buffer after a few changes (the exit
// from boot services retries so).
constexpr uint32_t memory_map_headroom = 8;

// Takes the map into a new pool buffer with the headroom, asking each time
// for the size the firmware last reported plus the headroom. On success the
// buffer is the caller's, to free or hand on; on failure nothing stays
// allocated, *map_buffer is NULL and the version and key are untouched. A
// map the stub cannot walk is refused: EFI_UNSUPPORTED for a descriptor
// smaller than EFI_MEMORY_DESCRIPTOR, EFI_BAD_BUFFER_SIZE for a map larger
// than the buffer it was written into, EFI_OUT_OF_RESOURCES when the next
// size would not fit in 32 bits.
EFI_STATUS fetch_memory_map(memory_map_request *request);

// Whether a map that GetMemoryMap wrote can be walked: EFI_UNSUPPORTED for a
// descriptor smaller than EFI_MEMORY_DESCRIPTOR (overlapping descriptors; 0
// would divide by 0), EFI_BAD_BUFFER_SIZE for a map larger than the buffer it
// was written into, else EFI_SUCCESS.
inline EFI_STATUS check_memory_map(UINTN map_bytes, UINTN descriptor_size, UINTN buffer_bytes)
{
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
        return EFI_UNSUPPORTED;
    if (map_bytes > buffer_bytes)
        return EFI_BAD_BUFFER_SIZE;
    return EFI_SUCCESS;
}

// Whole 4 KiB pages for bytes, rounded up; 0xFFFFFFFF bytes are 0x100000
// pages, not 0.
uint32_t page_count(uint32_t bytes);

// EfiLoaderData pages for size bytes that lie wholly at or below highest,
// their address into *address (written only on success). The firmware's
// status, or EFI_NOT_FOUND without a firmware call when no page can end at
// or below highest (it is below 0xFFF).
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t highest);

// Gives back the pages of an earlier allocation of size bytes at address;
// size 0 makes no call. FreePages' status is not reported.
void release_pages(uint32_t size, uint32_t address);

// The first configuration table of the GUID, or NULL.
void *get_configuration_table(EFI_GUID guid);

#endif
