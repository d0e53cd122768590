// The cache harness's parameter block, at harness_params in its binary;
// cache_tests.py writes it before it starts the machine.
#ifndef TOVRA_TESTS_CACHE_HARNESS_H
#define TOVRA_TESTS_CACHE_HARNESS_H

#define HARNESS_MAGIC 0x48435654    // "TVCH"
#define HP_MAGIC 0x00
#define HP_FLAGS 0x04
#define HP_KERNEL 0x08              // kernel_address for the operations
#define HP_SCTLR_SET 0x0c           // control-register bits set, then cleared,
#define HP_SCTLR_CLEAR 0x10         // before the enable and the deferred clean
#define HP_TTBCR 0x14               // with HF_TTBCR: written before the enable
#define HP_PU_ACCESS_I 0x18         // with HF_PU_ACCESS_I: written before the enable
#define HP_RANGES 0x1c              // three {start, end} ranges to clean
#define HP_SIZE 0x34

#define HF_TTBCR 1
#define HF_PU_ACCESS_I 2            // an ARMv3 unit has no instruction side: open it
#define HF_TOP 4                    // section maps at the top of the address space

#define HARNESS_FILL_SP 0xeeeeeee8  // unassigned: any stack access aborts

#endif
