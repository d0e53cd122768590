// A UEFI firmware for the stub's host tests and fuzz targets: a system table
// with boot services and a text console, backed by host memory and a virtual
// clock. It records what the stub asks of it, lets a test script its answers,
// and accounts for everything it hands out: pool buffers (each one an exact-
// size host allocation, so that AddressSanitizer sees every byte past its
// end) and events. Misuse (freeing what was not taken, closing an unknown
// event, a wait that could never end) is noted in faults.
//
// One at a time: constructing it points the stub's firmware_system_table at
// it, destroying it restores the previous value and gives back what the stub
// left behind. Services the tests do not need yet are NULL.
#ifndef TOVRA_TESTS_HOST_FAKE_FIRMWARE_H
#define TOVRA_TESTS_HOST_FAKE_FIRMWARE_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "stub/efi.h"

struct fake_firmware {
    fake_firmware();
    ~fake_firmware();
    fake_firmware(const fake_firmware &) = delete;
    fake_firmware &operator=(const fake_firmware &) = delete;

    EFI_SYSTEM_TABLE system_table;
    EFI_BOOT_SERVICES boot_services;
    EFI_RUNTIME_SERVICES runtime_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;

    // Text output: each OutputString call's text, and the status it returns.
    std::vector<std::u16string> output_calls;
    EFI_STATUS output_status = EFI_SUCCESS;
    std::u16string output() const;  // all calls, joined

    // Text input: keys that arrive at given times, in units of 100 ns on the
    // virtual clock. ReadKeyStroke returns read_key_status while that is an
    // error, else the next key that has arrived, else EFI_NOT_READY.
    void add_key(uint64_t arrives_at, EFI_INPUT_KEY key);
    void remove_con_in();  // the system table then has no ConIn
    EFI_STATUS read_key_status = EFI_SUCCESS;
    uint64_t now = 0;

    // Pool: live buffers with their sizes and types; the allocation with
    // index fail_allocation (counting from 0) fails with EFI_OUT_OF_RESOURCES.
    struct pool_buffer {
        size_t size;
        EFI_MEMORY_TYPE type;
    };
    std::map<void *, pool_buffer> pool;
    unsigned allocations = 0;
    int fail_allocation = -1;

    // Events: one-shot timers made by CreateEvent, until CloseEvent; each
    // SetTimer call is recorded. While a service's status below is set to an
    // error, its calls return it instead of doing their work.
    struct event {
        uint32_t type;
        bool armed;
        uint64_t fires_at;
    };
    struct timer_setting {
        EFI_EVENT event;
        EFI_TIMER_DELAY type;
        uint64_t trigger_time;
    };
    std::vector<timer_setting> timer_settings;
    std::vector<EFI_EVENT> closed_events;
    EFI_STATUS create_event_status = EFI_SUCCESS;
    EFI_STATUS set_timer_status = EFI_SUCCESS;
    EFI_STATUS wait_for_event_status = EFI_SUCCESS;

    std::vector<std::string> faults;

    // What the stub has not given back, one line each; empty when all is well.
    std::vector<std::string> leaks() const;

    // The host's side of the pool: a buffer the stub hands to its caller, as
    // the command line, is given back through here.
    void take_back(void *buffer);

    // Internal: the live fake and its event records.
    static fake_firmware *current;
    std::map<EFI_EVENT, event> events;
    std::deque<std::pair<uint64_t, EFI_INPUT_KEY>> keys;
    event key_event;  // stands for ConIn's WaitForKey

  private:
    EFI_SYSTEM_TABLE *previous_table;
    fake_firmware *previous;
};

#endif
