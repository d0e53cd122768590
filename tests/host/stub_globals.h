// The stub's global data, saved and put back, so that every test and every
// fuzz input starts from the values at load.
#ifndef TOVRA_TESTS_HOST_STUB_GLOBALS_H
#define TOVRA_TESTS_HOST_STUB_GLOBALS_H

#include "stub/data.h"

inline bool operator==(const graphics_options &a, const graphics_options &b)
{
    return a.kind == b.kind && a.width == b.width && a.height == b.height && a.pixel_format == b.pixel_format &&
           a.depth == b.depth;
}

struct stub_globals {
    graphics_options graphics = graphics_option_record;
    int32_t log = log_level;
    uint8_t nokaslr = opt_nokaslr;
    uint8_t soft_reserve_off = soft_reserve_off_flag;
    uint8_t noinitrd = opt_noinitrd;
    uint8_t nochunk = opt_nochunk;
    uint8_t novamap = opt_novamap;
    uint8_t disable_pci_dma = opt_disable_pci_dma;

    bool operator==(const stub_globals &) const = default;

    static stub_globals now()
    {
        return {};
    }

    void restore() const
    {
        graphics_option_record = graphics;
        log_level = log;
        opt_nokaslr = nokaslr;
        soft_reserve_off_flag = soft_reserve_off;
        opt_noinitrd = noinitrd;
        opt_nochunk = nochunk;
        opt_novamap = novamap;
        opt_disable_pci_dma = disable_pci_dma;
    }
};

#endif
