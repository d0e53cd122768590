// The floor harness's parameter block, at offset 4 of its binary: the
// benchmark fills it in before the run.
#ifndef TOVRA_BENCH_FLOOR_H
#define TOVRA_BENCH_FLOOR_H

#define FLOOR_MAGIC 0x4c465654          // "TVFL"
#define FP_MAGIC 0x00
#define FP_PAYLOAD 0x04                 // the XZ stream and its size word
#define FP_PAYLOAD_SIZE 0x08
#define FP_OUTPUT 0x0c                  // where the kernel goes, and is entered
#define FP_OUTPUT_SIZE 0x10
#define FP_SIZE 0x14

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct floor_parameters {
    uint32_t magic;
    const uint8_t *payload;
    uint32_t payload_size;
    uint8_t *output;
    uint32_t output_size;
};
static_assert(sizeof(floor_parameters) == FP_SIZE);
static_assert(offsetof(floor_parameters, payload) == FP_PAYLOAD);
static_assert(offsetof(floor_parameters, payload_size) == FP_PAYLOAD_SIZE);
static_assert(offsetof(floor_parameters, output) == FP_OUTPUT);
static_assert(offsetof(floor_parameters, output_size) == FP_OUTPUT_SIZE);
#endif

#endif
