// Descriptors that the fake firmware's memory does not have, put in front of
// the map that GetMemoryMap reports from one of its calls on: regions the
// tests want at given addresses (a device, runtime regions), or a map that
// changes between two calls. One set at a time.
#ifndef TOVRA_TESTS_HOST_EXTRA_DESCRIPTORS_H
#define TOVRA_TESTS_HOST_EXTRA_DESCRIPTORS_H

#include <string.h>

#include <vector>

#include "tests/host/fake_firmware.h"

struct extra_descriptors {
    static inline std::vector<EFI_MEMORY_DESCRIPTOR> list;
    static inline unsigned from_call;
    static inline decltype(EFI_BOOT_SERVICES::GetMemoryMap) real;

    // From GetMemoryMap call number from (counting from 0) on.
    static void install(fake_firmware &fw, std::vector<EFI_MEMORY_DESCRIPTOR> descriptors, unsigned from = 0)
    {
        list = std::move(descriptors);
        from_call = from;
        real = fw.boot_services.GetMemoryMap;
        fw.boot_services.GetMemoryMap = get_memory_map;
    }

    static EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                                     UINT32 *version)
    {
        fake_firmware &fw = *fake_firmware::current;
        UINTN stride = fw.descriptor_size;
        UINTN extra = fw.count("GetMemoryMap") >= from_call ? static_cast<UINTN>(list.size() * stride) : 0;
        UINTN inner = *size > extra ? *size - extra : 0;
        auto *bytes = reinterpret_cast<uint8_t *>(map);
        EFI_STATUS status =
            real(&inner, map ? reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes + extra) : nullptr, key,
                 descriptor_size, version);
        *size = inner + extra;
        if (status == EFI_SUCCESS && extra) {
            for (size_t i = 0; i < list.size(); i++) {
                memset(bytes + i * stride, 0, stride);
                memcpy(bytes + i * stride, &list[i], sizeof list[i]);
            }
        }
        return status;
    }
};

#endif
