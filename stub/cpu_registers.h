// The processor registers that the firmware boot stub reads, one leaf
// routine each (stub/cpu_registers.S in the image; the host tests set the
// values they return).
#ifndef TOVRA_STUB_CPU_REGISTERS_H
#define TOVRA_STUB_CPU_REGISTERS_H

#include <stdint.h>

extern "C" {
uint32_t read_cpsr();
uint32_t read_sctlr();
// Only in HYP mode: the instruction is undefined in every other mode.
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();
}

#endif
