/*
 * Serves register reads from one global record; the HSCTLR read checks the mode bits of cpsr there
 * and still returns a value after noting a fault.
 */
#include "tests/host/fake_cpu.h"

#include "boot/cp15.h"
#include "stub/cpu_registers.h"
#include "tests/host/fake_firmware.h"

fake_cpu_registers fake_cpu;

extern "C" {

uint32_t read_cpsr()
{
    return fake_cpu.cpsr;
}

uint32_t read_sctlr()
{
    return fake_cpu.sctlr;
}

uint32_t read_hsctlr()
{
    if ((fake_cpu.cpsr & MODE_MASK) != MODE_HYP && fake_firmware::current)
        fake_firmware::current->faults.push_back("HSCTLR read outside HYP mode: an undefined instruction");
    return fake_cpu.hsctlr;
}

uint32_t read_id_mmfr0()
{
    return fake_cpu.id_mmfr0;
}
}
