// What the fuzz targets share: a failed invariant aborts, which libFuzzer
// reports as a crash and keeps the input of; the fake firmware of the host
// tests, which must get back everything it gave; the stub's globals at load.
#ifndef TOVRA_TESTS_FUZZ_FUZZ_H
#define TOVRA_TESTS_FUZZ_FUZZ_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tests/host/fake_firmware.h"
#include "tests/host/stub_globals.h"

#define REQUIRE(condition)                                                                 \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// Reads an input front to back; past its end every byte is 0.
struct fuzz_input {
    const uint8_t *data;
    size_t size;

    uint8_t byte()
    {
        if (!size)
            return 0;
        size--;
        return *data++;
    }
    uint16_t half()
    {
        uint8_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    uint32_t word()
    {
        uint16_t low = half();
        return low | static_cast<uint32_t>(half()) << 16;
    }
};

// The stub's globals as the image stores them, taken before any input runs.
inline const stub_globals globals_at_load;

inline void require_all_given_back(const fake_firmware &fw)
{
    for (auto &line : fw.leaks())
        fprintf(stderr, "leak: %s\n", line.c_str());
    for (auto &line : fw.faults)
        fprintf(stderr, "fault: %s\n", line.c_str());
    REQUIRE(fw.leaks().empty() && fw.faults.empty());
}

#endif
