// System registers by their architectural names, as the coprocessor
// coordinates "coproc, opc1, CRn, CRm, opc2" that ldcopr and stcopr take.
#ifndef TOVRA_BOOT_CP15_H
#define TOVRA_BOOT_CP15_H

// Identification
#define MIDR p15, 0, c0, c0, 0
#define CTR p15, 0, c0, c0, 1
#define MPIDR p15, 0, c0, c0, 5
#define ID_PFR1 p15, 0, c0, c1, 1
#define ID_MMFR0 p15, 0, c0, c1, 4
#define ID_MMFR1 p15, 0, c0, c1, 5

// System control, translation and protection
#define SCTLR p15, 0, c1, c0, 0
#define TTBR0 p15, 0, c2, c0, 0
#define TTBCR p15, 0, c2, c0, 2
#define DACR p15, 0, c3, c0, 0

// Protection units of ARMv3 and ARMv4 (one bit, or two, per region); the
// ARMv3 unit is unified and has only the data registers
#define PU_CACHEABLE_D p15, 0, c2, c0, 0
#define PU_CACHEABLE_I p15, 0, c2, c0, 1
#define PU_WRITE_BUFFER p15, 0, c3, c0, 0
#define PU_ACCESS_D p15, 0, c5, c0, 0
#define PU_ACCESS_I p15, 0, c5, c0, 1
#define PU_REGION7_D p15, 0, c6, c7, 0
#define PU_REGION7_I p15, 0, c6, c7, 1

// HYP mode
#define HSCTLR p15, 4, c1, c0, 0
#define HCR p15, 4, c1, c1, 0
#define HDCR p15, 4, c1, c1, 1
#define HCPTR p15, 4, c1, c1, 2
#define HSTR p15, 4, c1, c1, 3
#define HVBAR p15, 4, c12, c0, 0
#define VPIDR p15, 4, c0, c0, 0
#define VMPIDR p15, 4, c0, c0, 5
#define ICC_HSRE p15, 4, c12, c9, 5
#define ICH_HCR p15, 4, c12, c11, 0

// Barriers and maintenance. CP15DSB drains the write buffer on cores older
// than ARMv6.
#define CP15ISB p15, 0, c7, c5, 4
#define CP15DSB p15, 0, c7, c10, 4
#define ICIALLU p15, 0, c7, c5, 0
#define BPIALL p15, 0, c7, c5, 6
#define TLBIALL p15, 0, c8, c7, 0
#define DCCIMVAC p15, 0, c7, c14, 1
#define FLUSH_CACHE_V3 p15, 0, c7, c0, 0        // the one unified cache
#define INVALIDATE_D p15, 0, c7, c6, 0
#define INVALIDATE_ID p15, 0, c7, c7, 0
#define CLEAN_INVALIDATE_D p15, 0, c7, c14, 0
#define CLEAN_INVALIDATE_D_ENTRY p15, 0, c7, c14, 2  // by index and segment
#define TEST_CLEAN_INVALIDATE_D p15, 0, c7, c14, 3   // read into the flags: Z once clean
#define CLEAN_INVALIDATE_UNIFIED p15, 0, c7, c15, 0

// Bits
#define MODE_MASK 0x1f
#define MODE_USR 0x10
#define MODE_FIQ 0x11
#define MODE_IRQ 0x12
#define MODE_SVC 0x13
#define MODE_ABT 0x17
#define MODE_HYP 0x1a
#define MODE_UND 0x1b
#define MODE_SYS 0x1f
#define PSR_T 0x20
#define PSR_F 0x40
#define PSR_I 0x80
#define PSR_A 0x100
#define SCTLR_M 0x1                 // MMU or protection unit
#define SCTLR_A 0x2                 // alignment checks
#define SCTLR_C 0x4                 // data or unified cache
#define SCTLR_W 0x8                 // write buffer
#define SCTLR_CP15BEN 0x20          // CP15 barrier operations (ARMv7)
#define SCTLR_I 0x1000              // instruction cache
#define SCTLR_RR 0x4000             // round-robin replacement
#define SCTLR_U 0x400000            // unaligned access model
#define SCTLR_TRE 0x10000000        // TEX remap

#endif
