// The probe kernel: a test payload that reports how it was entered.
#ifndef TOVRA_TESTS_PROBE_H
#define TOVRA_TESTS_PROBE_H

// The probe's header, at its first bytes; make_probe.py fills in the size
// and the checksum once it has appended the body.
#define PROBE_MAGIC 0x52505654      // "TVPR"
#define PROBE_INFO_SIZE 0x08        // file size, body included
#define PROBE_INFO_CRC 0x0c         // CRC-32 of the file with this word as 0
#define PROBE_INFO_WORK 0x10        // bytes it needs past its file: record and stack
#define PROBE_INFO_WATCH 0x14       // a range the probe reports the CRC-32 of:
#define PROBE_INFO_WATCH_SIZE 0x18  // its address and size (0: none)
#define PROBE_INFO_FLAGS 0x1c
#define PROBE_SEMIHOSTING_OUTPUT 1  // report through semihosting: no PL011 here
#define PROBE_WORK_SIZE 0x3000
#define PROBE_STACK_TOP PROBE_WORK_SIZE

// What the entry code records, at the start of the work area.
#define REC_R0 0x00
#define REC_R1 0x04
#define REC_R2 0x08
#define REC_PC 0x0c
#define REC_CPSR 0x10
#define REC_SCTLR 0x14
#define REC_TTBR0 0x18
#define REC_TTBCR 0x1c
#define REC_DACR 0x20
#define REC_HSCTLR 0x24
#define REC_HVBAR 0x28
#define REC_HCR 0x2c
#define REC_HCPTR 0x30
#define REC_HSTR 0x34
#define REC_VPIDR 0x38
#define REC_VMPIDR 0x3c
#define REC_MIDR 0x40
#define REC_MPIDR 0x44
#define REC_ID_PFR1 0x48
#define REC_ICC_HSRE 0x4c
#define REC_ICH_HCR 0x50
#define REC_HDCR 0x54
#define REC_SPSR 0x58               // in HYP: the CPSR that made the hand-over call
#define REC_SIZE 0x5c

#ifndef __ASSEMBLER__
#include <stdint.h>

struct probe_record {
    uint32_t r0, r1, r2, pc, cpsr, sctlr, ttbr0, ttbcr, dacr;
    uint32_t hsctlr, hvbar, hcr, hcptr, hstr, vpidr, vmpidr;
    uint32_t midr, mpidr, id_pfr1, icc_hsre, ich_hcr;
    uint32_t hdcr, spsr;
};
static_assert(sizeof(probe_record) == REC_SIZE);
static_assert(__builtin_offsetof(probe_record, hsctlr) == REC_HSCTLR);
static_assert(__builtin_offsetof(probe_record, mpidr) == REC_MPIDR);
static_assert(__builtin_offsetof(probe_record, ich_hcr) == REC_ICH_HCR);
static_assert(__builtin_offsetof(probe_record, spsr) == REC_SPSR);
#endif

#endif
