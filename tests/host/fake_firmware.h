// A UEFI firmware for the stub's host tests and fuzz targets: a second
// implementation of the tables the stub calls through, with the same ABI
// (the tests build with -m32 -malign-double), backed by host memory and a
// virtual clock. It serves what real firmware does, and what real firmware
// does only now and then (a map that grows, a stale map key, a call that
// fails), on demand:
//
// - memory: a map of descriptors over an arena of host memory below 4 GiB,
//   2 MiB aligned (fake_memory.cpp); pages taken top-down like EDK2's, pool
//   buffers as exact-size host allocations, so that AddressSanitizer sees
//   every byte past their end (free pages of the arena are poisoned too);
// - a handle database with protocols and device paths, the configuration
//   table, variables, a text console with keys, timer events, Stall,
//   DisconnectController, ExitBootServices and SetVirtualAddressMap;
// - a call log of every service and protocol call, with the arguments that
//   matter;
// - one failure injection for all of them: call k of service S fails with
//   status X (walk_every_failure below walks every k);
// - accounting of what the stub takes and gives back.
//
// Services are named as UEFI names them ("AllocatePages", "GetVariable");
// protocol members as "Protocol.Member" ("ConOut.OutputString"). A test's
// own protocol fake (a plain struct of function pointers installed on a
// handle) routes each member through enter() to get the same log, failure
// injection and exit rule.
//
// Faults: misuse that real firmware would answer with an error, or that
// would crash it (freeing what was not taken or was freed already, a
// dangling table, an unknown handle, a malformed device path, any call that
// UEFI forbids after ExitBootServices) is noted in faults, and the call
// still answers as firmware would.
//
// Leaks: what the stub took and did not give back (pages, pool buffers,
// events, open files, tables it installed), unless the test declared it
// handed on with keep() or keep_pages(). What the test or the firmware
// itself put in place is never a leak.
//
// One at a time: constructing a fake points the stub's firmware_system_table
// at it (and puts the processor registers of fake_cpu.h to their defaults),
// destroying it restores the previous value and gives back all host
// memory. Fakes may nest (walk_every_failure makes one per run); the newest
// is current.
#ifndef TOVRA_TESTS_HOST_FAKE_FIRMWARE_H
#define TOVRA_TESTS_HOST_FAKE_FIRMWARE_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "stub/efi.h"

struct fake_firmware;

// One call of a service, as the log keeps it.
struct firmware_call {
    std::string service;
    std::vector<uint64_t> args;  // numbers and addresses, in the prototype's order (see each service)
    std::string detail;          // a GUID's name, a variable's name, console text
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = false;       // the status came from fail()

    std::string text() const;
};
std::ostream &operator<<(std::ostream &out, const firmware_call &call);

// A call in progress, from fake_firmware::enter().
struct fake_call {
    fake_firmware *fw;
    size_t index;  // in fw->calls

    // True when the test made this call fail: the service then returns
    // status() at once and does none of its work.
    bool failed() const;
    EFI_STATUS status() const;
    // Records the result and returns it.
    EFI_STATUS finish(EFI_STATUS status) const;
};

struct fake_firmware {
    fake_firmware();
    ~fake_firmware();
    fake_firmware(const fake_firmware &) = delete;
    fake_firmware &operator=(const fake_firmware &) = delete;

    static fake_firmware *current;

    // The tables the stub sees. A test may replace any member with a
    // function of its own, to answer what no real firmware answers (a
    // wrapper keeps the fake's function and changes its result).
    EFI_SYSTEM_TABLE system_table;
    EFI_BOOT_SERVICES boot_services;
    EFI_RUNTIME_SERVICES runtime_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in;
    // The stub's own image: a handle with EFI_LOADED_IMAGE_PROTOCOL
    // (DeviceHandle NULL, no load options until a test sets them).
    EFI_HANDLE image_handle;
    EFI_LOADED_IMAGE_PROTOCOL loaded_image;

    // ---- Call log ----------------------------------------------------------
    std::vector<firmware_call> calls;
    // The services called, in order, without console output.
    std::vector<std::string> services() const;
    std::vector<firmware_call> calls_of(const std::string &service) const;
    // Argument number arg of every call of service, in order.
    std::vector<uint64_t> args_of(const std::string &service, size_t arg) const;
    unsigned count(const std::string &service) const;

    // ---- Failure injection -------------------------------------------------
    static constexpr unsigned every_call = ~0u;
    // Calls call, call + 1, ... (times of them; counting every call of the
    // service from 0, failed ones included) of service return status and do
    // nothing else: no output is written, nothing is taken or given back.
    void fail(const std::string &service, EFI_STATUS status, unsigned call = 0, unsigned times = 1);
    // Runs action when call number call of service begins, before the
    // service does its work (the map may grow under a GetMemoryMap, say).
    void when(const std::string &service, unsigned call, std::function<void()> action);
    // Begins a call: logs it, applies the exit rule and runs what when()
    // scheduled. Every service of the fake begins with it, and so should the
    // members of a test's protocol fake:
    //     fake_call call = fake_firmware::current->enter("Rng.GetRNG", {length});
    //     if (call.failed())
    //         return call.status();
    //     ...
    //     return call.finish(EFI_SUCCESS);
    fake_call enter(const std::string &service, std::vector<uint64_t> args = {}, std::string detail = {});

    // ---- Memory (fake_memory.cpp) ---------------------------------------------
    // A region of the map. Conventional memory may lie only inside the arena
    // (backed by host memory) or at or above 4 GiB (unbacked: its addresses
    // are handed out but must never be touched); other types may lie
    // anywhere, but the fake never hands them out.
    struct region {
        uint32_t type;
        uint64_t start;
        uint64_t pages;
        uint64_t attribute = EFI_MEMORY_WB;
        uint64_t virtual_start = 0;

        bool operator==(const region &) const = default;
    };
    // The arena: arena_bytes of host memory at a 2 MiB boundary, at first one
    // conventional region. arena(offset) is the address offset bytes into it.
    static constexpr uint32_t arena_bytes = 64 << 20;
    uint32_t arena_base();
    uint64_t arena(uint64_t offset) { return arena_base() + offset; }
    // Replaces the whole map; the regions are reported in this order.
    void lay_out(const std::vector<region> &regions);
    // The map as GetMemoryMap reports it now.
    std::vector<region> memory_map();
    // Adds conventional memory at 4 GiB, unbacked, and lets AllocateAnyPages
    // and AllocateMaxAddress (with a ceiling at or above 4 GiB) hand out its
    // addresses, top-down, before any below 4 GiB. After lay_out, which
    // replaces it.
    void hand_out_addresses_above_4g(uint64_t bytes = 1ull << 30);
    // Takes descriptors more firmware pages, each a descriptor of its own:
    // the map grows by that many descriptors (and its key changes).
    void grow_map(unsigned descriptors);

    // GetMemoryMap's stride and version. The bytes of a descriptor beyond
    // the 40 of EFI_MEMORY_DESCRIPTOR hold 0xEE; a stride below 40 cuts each
    // descriptor short.
    UINTN descriptor_size = 48;
    UINT32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // Changes with every allocation and release of pages or pool.
    UINTN map_key = 0x1000;
    // Each pool buffer also takes whole pages of its type from conventional
    // memory (top-down), which shows in the map, as on real firmware: a map
    // buffer can itself make the map larger.
    bool pool_takes_pages = false;
    // Pool memory is not cleared: every buffer comes filled with this byte,
    // so that one the stub does not write shows.
    uint8_t pool_fill = 0xA5;
    // FreePages may give back a part of an allocation (the kernel placement
    // gives back the head and the tail of its block); otherwise every
    // FreePages must name exactly an (address, pages) that AllocatePages gave.
    bool partial_frees = false;

    struct page_allocation {
        uint64_t pages;
        uint32_t type;
        bool by_stub;  // else the firmware's own
        bool kept = false;
    };
    std::map<uint64_t, page_allocation> pages;  // by address
    struct pool_buffer {
        size_t size;
        EFI_MEMORY_TYPE type;
        bool by_stub = true;
        bool kept = false;
        uint64_t page_address = 0;  // with pool_takes_pages
        uint64_t page_count = 0;
    };
    std::map<void *, pool_buffer> pool;
    // A pool buffer of the firmware's (a table it publishes, say): the stub
    // may free it, it is never a leak.
    void *firmware_pool(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);
    // A pool buffer that a protocol fake hands the stub to free (QueryMode's
    // mode information): a leak until the stub frees it.
    void *pool_for_stub(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);

    // ---- Handles ---------------------------------------------------------------
    EFI_HANDLE add_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface);
    void remove_protocol(EFI_HANDLE handle, const EFI_GUID &protocol);
    // Installs EFI_DEVICE_PATH_PROTOCOL on the handle with a copy of path,
    // which must end with an end node.
    void set_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path);
    static std::vector<uint8_t> device_path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t> &data);
    static std::vector<uint8_t> end_node();
    static std::vector<uint8_t> vendor_media_path(const EFI_GUID &vendor);  // the vendor node, the end node

    // ---- Configuration tables --------------------------------------------------
    // The firmware's own table (replaced if its GUID is there already).
    void install_table(const EFI_GUID &guid, void *table);
    // The table of guid, NULL when there is none.
    void *table(const EFI_GUID &guid) const;

    // ---- Variables ---------------------------------------------------------------
    void set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                      const std::vector<uint8_t> &data);

    // ---- Leaving boot services ---------------------------------------------------
    bool exit_called = false;  // ExitBootServices was called, whatever it gave
    bool exited = false;       // and succeeded: the system table then has no boot services and no console
    bool virtual_map_set = false;
    std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map;  // what SetVirtualAddressMap got
    UINTN virtual_map_descriptor_size = 0;
    UINT32 virtual_map_version = 0;

    // ---- Console, keys, clock, events --------------------------------------------
    // Each OutputString call's text (failed calls are only in the log).
    std::vector<std::u16string> output_calls;
    std::u16string output() const;  // all of them, joined
    // Keys that arrive at given times, in units of 100 ns on the virtual
    // clock. ReadKeyStroke gives the next key that has arrived, else
    // EFI_NOT_READY.
    void add_key(uint64_t arrives_at, EFI_INPUT_KEY key);
    void remove_con_in();  // the system table then has no ConIn
    uint64_t now = 0;      // Stall and WaitForEvent advance it

    // ---- Accounting ----------------------------------------------------------------
    std::vector<std::string> faults;
    // What the stub has not given back, one line each; empty when all is well.
    std::vector<std::string> leaks() const;
    // Declares a pool buffer, and every table installed with it, handed on
    // by the stub (to the kernel, the firmware, the caller): not a leak.
    void keep(const void *pointer);
    // The same for the pages AllocatePages gave at address.
    void keep_pages(uint64_t address);
    // For file-protocol fakes: a file is open from open_file to close_file;
    // closing one that is not open is a fault, one left open a leak.
    void open_file(const void *file, const std::string &name);
    bool close_file(const void *file);
    // The host's side of a pool buffer the stub handed on (the command line):
    // freed without a firmware call.
    void take_back(void *buffer);

    // ---- Internals, shared by the services -------------------------------------------
    struct event {
        uint32_t type;
        bool armed;
        uint64_t fires_at;
    };
    std::map<EFI_EVENT, event> events;
    std::deque<std::pair<uint64_t, EFI_INPUT_KEY>> keys;
    event key_event;  // stands for ConIn's WaitForKey

    struct handle_record {
        std::vector<std::pair<EFI_GUID, void *>> protocols;
        std::unique_ptr<uint8_t[]> device_path;  // exact size, for AddressSanitizer
    };
    std::vector<std::unique_ptr<handle_record>> handles;  // in order of creation
    handle_record *find_handle(EFI_HANDLE handle);

    struct table_record {
        bool by_stub;
        bool kept = false;
    };
    std::vector<EFI_CONFIGURATION_TABLE> config_tables;  // moved to new storage on every change
    std::vector<table_record> config_records;
    void set_config_tables(std::vector<EFI_CONFIGURATION_TABLE> tables, std::vector<table_record> records);

    struct variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    std::map<std::pair<std::u16string, std::string>, variable> variables;  // by name and GUID text

    std::map<const void *, std::string> open_files;

    struct injection {
        std::string service;
        unsigned first;
        unsigned times;
        EFI_STATUS status;
    };
    std::vector<injection> injections;
    struct scheduled {
        std::string service;
        unsigned call;
        std::function<void()> action;
    };
    std::vector<scheduled> actions;
    std::map<std::string, unsigned> call_counts;

    // The memory model (fake_memory.cpp).
    struct memory_state;
    struct memory_deleter {
        void operator()(memory_state *m) const;
    };
    std::unique_ptr<memory_state, memory_deleter> memory;
    memory_state &mem();
    void map_changed() { map_key++; }
    bool free_pool_buffer(void *buffer);  // false when it is no pool buffer

  private:
    EFI_SYSTEM_TABLE *previous_table;
    fake_firmware *previous;
};

// Texts for the log and for messages: a number in hex, an address as a
// number, a code point appended in UTF-8.
std::string hex_text(uint64_t value);
inline uint64_t address_of(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}
void append_utf8(std::string &out, uint32_t c);

// A GUID's name where the fake knows it, else its text form.
std::string guid_name(const EFI_GUID &guid);
std::string guid_text(const EFI_GUID &guid);
std::string status_name(EFI_STATUS status);

// The failure that one run of walk_every_failure injects.
struct injected_failure {
    unsigned index;       // in the log of the run without failures
    std::string service;
    unsigned call;        // of that service, from 0
    EFI_STATUS status;

    std::string text() const;
};

struct failure_walk {
    unsigned calls = 0;                 // of the run without failures, that were made to fail
    std::vector<std::string> problems;  // leaks and faults of every run, each with its run
};

// What walk_every_failure leaves alone: console output and the releases,
// whose failure on a valid argument no firmware reports.
extern const std::set<std::string> walk_skips;

// Runs scenario once on a fresh fake to log its calls, then once more for
// each of them (skipped services aside), each time on a fresh fake whose
// call of that service fails with status. The stub's globals are put back
// after each run. scenario sets the fake up, runs the routine, checks what
// it can and keeps what the routine hands on; failure is NULL in the first
// run. Every run's leaks and faults are problems, and so is an injected
// failure that its run never reached (the scenario is not deterministic).
failure_walk walk_every_failure(const std::function<void(fake_firmware &fw, const injected_failure *failure)> &scenario,
                                EFI_STATUS status = EFI_DEVICE_ERROR, const std::set<std::string> &skip = walk_skips);

#endif
