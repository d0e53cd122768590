// The processor registers the stub reads (stub/cpu_registers.h), as the
// host tests set them. Reading HSCTLR outside HYP mode, an undefined
// instruction on the processor, is a fault of the current fake firmware.
#ifndef TOVRA_TESTS_HOST_FAKE_CPU_H
#define TOVRA_TESTS_HOST_FAKE_CPU_H

#include <stdint.h>

struct fake_cpu_registers {
    uint32_t cpsr = 0x600001d3;      // SVC, IRQ, FIQ and aborts masked
    uint32_t sctlr = 0x00c5187d;     // MMU and caches on, as EDK2 leaves them
    uint32_t hsctlr = 0x30c51878;
    uint32_t id_mmfr0 = 0x10201105;  // VMSA field 5: the Long-descriptor format
};

// Put back to the values above by every fake firmware's construction.
extern fake_cpu_registers fake_cpu;

#endif
