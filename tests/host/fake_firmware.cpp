// The fake firmware's tables, call log, failure injection and accounting,
// and every service but the memory ones (fake_memory.cpp).
#include "tests/host/fake_firmware.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "stub/data.h"
#include "tests/host/fake_cpu.h"
#include "tests/host/stub_globals.h"

// Plays UEFI firmware for host-side tests by filling real system, boot services and runtime
// services tables with local handlers. A handler finds its state through current, reports itself
// to fake_firmware::enter, returns at once if a failure was injected, and otherwise does its work
// and stores its status with fake_call::finish. Misuse is collected as text in faults rather than
// stopping the run, and leaks() lists what is still open or allocated. The constructor makes a
// fake current and the destructor puts the previous one back, so nested fakes must end in reverse
// order. walk_every_failure builds on all this by replaying a scenario once for each call that can
// be made to fail.
fake_firmware *fake_firmware::current;

namespace {

// Sentinel for an event with no signal in sight. It is the largest time, so a plain less-than
// comparison in wait_for_event prefers any real time to it.
constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

// The services are plain function pointers without a context argument, so this is how they reach
// their state. It needs a live fake_firmware; with nested fakes it is the newest one that answers.
fake_firmware &fw()
{
    return *fake_firmware::current;
}


// A GUID is 16 bytes without padding, so comparing raw memory is the same as comparing the fields.
bool same_guid(const EFI_GUID &a, const EFI_GUID &b)
{
    return !memcmp(&a, &b, sizeof a);
}

// Converts zero-terminated UTF-16 to UTF-8 for the log's detail text. The input must not be NULL;
// get_variable checks its name before calling.
std::string utf8(const CHAR16 *text)
{
    std::string out;
    for (; *text; text++) {
        uint32_t c = *text;
        // A high surrogate is joined only with a low one right after it. Looking at text[1] stays
        // within the string, as at worst it is the terminator. Example: D83D DE00 gives 10000 +
        // (3D << 10) + 200 = 1F600 (hex), and the increment steps over the second unit. A lone
        // surrogate falls through and is encoded as it stands.
        if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (*++text - 0xDC00);
        append_utf8(out, c);
    }
    return out;
}

// Of the boot services, only these may be called once ExitBootServices has
// been called and has not succeeded; the runtime services stay.
const std::set<std::string> after_exit_call = {"GetMemoryMap", "ExitBootServices"};
// enter tests this set by name, so a runtime service added to the fake has to be listed here too,
// or calling it after ExitBootServices is logged as a fault.
const std::set<std::string> runtime_service_names = {"GetVariable", "SetVirtualAddressMap"};

// ---- Console -------------------------------------------------------------

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
    fake_call call = fw().enter("ConOut.OutputString", {}, utf8(text));
    if (call.failed())
        return call.status();
    // Reached only when the call was not made to fail, so output() holds the text that got to the
    // console, while the log has the failed attempts as well.
    fw().output_calls.emplace_back(text);
    return call.finish(EFI_SUCCESS);
}

// Args: none.
EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
{
    fake_call call = fw().enter("ConIn.ReadKeyStroke");
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    // Only the front of the queue is looked at, and a key is there once the virtual clock has
    // reached its arrival time. With a key due at 500, a read at 499 answers EFI_NOT_READY and a
    // read at 500 takes it.
    if (f.keys.empty() || f.keys.front().first > f.now)
        return call.finish(EFI_NOT_READY);
    *key = f.keys.front().second;
    f.keys.pop_front();
    return call.finish(EFI_SUCCESS);
}

// ---- Events ----------------------------------------------------------------

// Args: Type.
EFI_STATUS create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void *, EFI_EVENT *event)
{
    fake_call call = fw().enter("CreateEvent", {type});
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    // Only timer events without a notify function are modelled, since nothing here would ever run
    // a callback. Other kinds are a fault as well as an error, so that a test notices them even if
    // the caller copes with the status.
    if (type != EVT_TIMER || notify) {
        f.faults.push_back("CreateEvent of a kind the fake does not have: type " + hex_text(type));
        return call.finish(EFI_UNSUPPORTED);
    }
    // Static, so the numbers go on rising across fakes and are not reused: the first event is
    // 0x1010, the next 0x1020. A handle kept after CloseEvent, or from an earlier fake, is
    // therefore found to be unknown.
    static uintptr_t next_handle = 0x1000;
    EFI_EVENT handle = reinterpret_cast<EFI_EVENT>(next_handle += 0x10);
    f.events[handle] = {type, false, 0};
    *event = handle;
    return call.finish(EFI_SUCCESS);
}

// Args: Event, Type, TriggerTime.
EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
    fake_call call = fw().enter("SetTimer", {address_of(event), type, trigger_time});
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    auto it = f.events.find(event);
    if (it == f.events.end() || type == TimerPeriodic || type > TimerRelative) {
        f.faults.push_back("SetTimer on an unknown event, or of a type the fake does not have");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    // Cancelling only disarms; the time stored below is then ignored by wait_for_event. Setting a
    // timer that is already armed replaces its time.
    it->second.armed = type != TimerCancel;
    // The trigger time is relative to the virtual clock, in the same units as now (100 ns, as UEFI
    // defines it). A trigger time of 0 is due at once.
    it->second.fires_at = f.now + trigger_time;
    return call.finish(EFI_SUCCESS);
}

// Runs the virtual clock to the first of the events to be signalled (the
// first in the list on a tie); a timer that fires is disarmed. Args:
// NumberOfEvents.
EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *list, UINTN *index)
{
    fake_call call = fw().enter("WaitForEvent", {count});
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    // Picks the earliest signal time in the list, then moves the clock there instead of sleeping.
    // Example: at now = 100, with a timer due at 600 and a key at 400, the key's index is
    // returned, now becomes 400 and the timer stays armed.
    uint64_t first = never;
    UINTN chosen = 0;
    for (UINTN i = 0; i < count; i++) {
        uint64_t at;
        // The key event is a member of the fake and is recognised by its address; it has no entry
        // in events. Its time is the arrival of the first key still queued, so it stays signalled
        // until ReadKeyStroke takes that key.
        if (list[i] == &f.key_event) {
            at = f.keys.empty() ? never : f.keys.front().first;
        } else {
            auto it = f.events.find(list[i]);
            if (it == f.events.end()) {
                f.faults.push_back("WaitForEvent on an unknown event");
                return call.finish(EFI_INVALID_PARAMETER);
            }
            at = it->second.armed ? it->second.fires_at : never;
        }
        // Strictly less, so that the lower index wins a tie.
        if (at < first) {
            first = at;
            chosen = i;
        }
    }
    // Reached for an empty list, or when the timers in it are disarmed and no key is queued. Real
    // firmware would hang here; the fake records a fault and returns so that the test can end.
    if (first == never) {
        f.faults.push_back("WaitForEvent would wait for ever");
        return call.finish(EFI_DEVICE_ERROR);
    }
    // A signal time may already have passed, for instance after a Stall. The clock must not run
    // backwards, so it is only ever moved forward.
    if (first > f.now)
        f.now = first;
    // The key event is not in events, so this lookup finds nothing for it and only a timer is
    // disarmed.
    auto it = f.events.find(list[chosen]);
    if (it != f.events.end())
        it->second.armed = false;
    *index = chosen;
    return call.finish(EFI_SUCCESS);
}

// Args: Event.
EFI_STATUS close_event(EFI_EVENT event)
{
    fake_call call = fw().enter("CloseEvent", {address_of(event)});
    if (call.failed())
        return call.status();
    // erase returns how many entries it removed, so closing the same event twice ends up here as
    // well.
    if (!fw().events.erase(event)) {
        fw().faults.push_back("CloseEvent of an unknown event");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    return call.finish(EFI_SUCCESS);
}

// ---- Handles and protocols --------------------------------------------------

void *protocol_of(fake_firmware::handle_record *h, const EFI_GUID &protocol)
{
    for (auto &p : h->protocols)
        if (same_guid(p.first, protocol))
            return p.second;
    return nullptr;
}

// Kept apart from protocol_of because a protocol may be installed with a NULL interface. A null
// result from protocol_of alone could not tell that case from a missing protocol.
bool has_protocol(fake_firmware::handle_record *h, const EFI_GUID &protocol)
{
    for (auto &p : h->protocols)
        if (same_guid(p.first, protocol))
            return true;
    return false;
}

// Args: Handle. Detail: the protocol.
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface)
{
    fake_call call = fw().enter("HandleProtocol", {address_of(handle)}, protocol ? guid_name(*protocol) : "NULL");
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    if (!protocol || !interface)
        return call.finish(EFI_INVALID_PARAMETER);
    *interface = nullptr;
    // The handle is searched for among the known records and not dereferenced, so a stray pointer
    // gives a fault and not a crash.
    fake_firmware::handle_record *h = f.find_handle(handle);
    if (!h) {
        f.faults.push_back("HandleProtocol on " + hex_text(address_of(handle)) + ", which is no handle");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    // A missing protocol is an ordinary answer that callers probe for, so unlike a bad handle it
    // is no fault.
    if (!has_protocol(h, *protocol))
        return call.finish(EFI_UNSUPPORTED);
    *interface = protocol_of(h, *protocol);
    return call.finish(EFI_SUCCESS);
}

// Args: SearchType, *BufferSize as given, whether there is a Buffer. Detail:
// the protocol.
EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *, UINTN *size,
                         EFI_HANDLE *buffer)
{
    fake_call call = fw().enter("LocateHandle", {type, size ? *size : 0, buffer != nullptr},
                                protocol ? guid_name(*protocol) : "NULL");
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    if (!size || (type == ByProtocol && !protocol))
        return call.finish(EFI_INVALID_PARAMETER);
    if (type != ByProtocol && type != AllHandles) {
        f.faults.push_back("LocateHandle by a search type the fake does not have");
        return call.finish(EFI_UNSUPPORTED);
    }
    // Collected in the order the handles were added, which makes the result the same from run to
    // run.
    std::vector<EFI_HANDLE> found;
    for (auto &h : f.handles)
        if (type == AllHandles || has_protocol(h.get(), *protocol))
            found.push_back(h.get());
    UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    if (found.empty()) {
        *size = 0;
        return call.finish(EFI_NOT_FOUND);
    }
    // The usual two-step query: a size of 0 with three matches and 8-byte handles returns
    // EFI_BUFFER_TOO_SMALL and sets the size to 24. The size is tested before the buffer pointer,
    // so a NULL buffer is an error only when the size claims to be enough.
    if (*size < needed) {
        *size = needed;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (!buffer)
        return call.finish(EFI_INVALID_PARAMETER);
    memcpy(buffer, found.data(), needed);
    *size = needed;
    return call.finish(EFI_SUCCESS);
}

// Args: none. Detail: the protocol.
EFI_STATUS locate_protocol(const EFI_GUID *protocol, void *, void **interface)
{
    fake_call call = fw().enter("LocateProtocol", {}, protocol ? guid_name(*protocol) : "NULL");
    if (call.failed())
        return call.status();
    if (!protocol || !interface)
        return call.finish(EFI_INVALID_PARAMETER);
    // The first handle in order of creation wins when several have the protocol.
    for (auto &h : fw().handles) {
        if (has_protocol(h.get(), *protocol)) {
            *interface = protocol_of(h.get(), *protocol);
            return call.finish(EFI_SUCCESS);
        }
    }
    *interface = nullptr;
    return call.finish(EFI_NOT_FOUND);
}

// The length is little-endian in bytes 2 and 3 of the node header and includes the header. Reading
// it byte by byte needs no alignment: 04 01 is 0x104, or 260.
uint32_t node_length(const uint8_t *node)
{
    return node[2] | node[3] << 8;
}

// The byte size of a device path up to its end node (excluded), or -1 when
// it is malformed: a node shorter than its header, or no end within 64 KiB.
int64_t device_path_size(const uint8_t *path)
{
    int64_t size = 0;
    while (path[size] != END_DEVICE_PATH_TYPE) {
        uint32_t length = node_length(path + size);
        // A length below the header size must be refused, as a length of 0 would keep the loop on
        // the same node for ever. The upper bound stops a path that has lost its end node.
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || size + length > 0x10000)
            return -1;
        size += length;
    }
    return size;
}

// The size of prefix (up to its end node) when path begins with its nodes,
// else -1. Equal bytes are equal nodes: each node's length is in its header.
int64_t matching_nodes(const uint8_t *path, int64_t path_size, const uint8_t *prefix, int64_t prefix_size)
{
    if (prefix_size > path_size || memcmp(path, prefix, static_cast<size_t>(prefix_size)))
        return -1;
    return prefix_size;
}

// Args: the path's address. Detail: the protocol.
EFI_STATUS locate_device_path(const EFI_GUID *protocol, const EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
{
    fake_call call = fw().enter("LocateDevicePath", {path ? address_of(*path) : 0},
                                protocol ? guid_name(*protocol) : "NULL");
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    if (!protocol || !path || !*path || !device)
        return call.finish(EFI_INVALID_PARAMETER);
    auto *source = reinterpret_cast<const uint8_t *>(*path);
    int64_t source_size = device_path_size(source);
    if (source_size < 0) {
        f.faults.push_back("LocateDevicePath with a malformed device path");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    // Starts below 0 because a match of 0 bytes is a real one: a handle whose path is just an end
    // node is a prefix of every path.
    int64_t best = -1;
    EFI_HANDLE best_handle = nullptr;
    for (auto &h : f.handles) {
        if (!h->device_path || !has_protocol(h.get(), *protocol))
            continue;
        int64_t size = device_path_size(h->device_path.get());
        int64_t match = matching_nodes(source, source_size, h->device_path.get(), size);
        // The longest prefix wins, and the earlier handle on a tie. Example: for a source with
        // nodes of 12 and 6 bytes, a handle that has the first node scores 12 and one that has
        // both scores 18, so the second is chosen.
        if (match > best) {
            best = match;
            best_handle = h.get();
        }
    }
    // Both output values are written only after a match, so a failed search leaves the caller's
    // path pointer where it was. On success the pointer is moved past the matched nodes; after a
    // full match it points at the end node.
    if (best < 0)
        return call.finish(EFI_NOT_FOUND);
    *device = best_handle;
    *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(source + best);
    return call.finish(EFI_SUCCESS);
}

// Args: ControllerHandle, DriverImageHandle, ChildHandle.
EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    fake_call call =
        fw().enter("DisconnectController", {address_of(controller), address_of(driver), address_of(child)});
    if (call.failed())
        return call.status();
    // Nothing is really disconnected: the call is checked and logged, and a test reads the
    // arguments from the log.
    if (!fw().find_handle(controller)) {
        fw().faults.push_back("DisconnectController of " + hex_text(address_of(controller)) + ", which is no handle");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    return call.finish(EFI_SUCCESS);
}

// ---- Configuration tables --------------------------------------------------

// Args: Table. Detail: the GUID.
EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table)
{
    fake_call call = fw().enter("InstallConfigurationTable", {address_of(table)}, guid ? guid_name(*guid) : "NULL");
    if (call.failed())
        return call.status();
    fake_firmware &f = fw();
    if (!guid)
        return call.finish(EFI_INVALID_PARAMETER);
    // The change is made on copies and handed to set_config_tables, which gives the array new
    // storage. records[i] describes tables[i], so each insertion, removal or replacement has to be
    // done to both.
    auto tables = f.config_tables;
    auto records = f.config_records;
    size_t i = 0;
    while (i < tables.size() && !same_guid(tables[i].VendorGuid, *guid))
        i++;
    if (!table) {
        // A NULL table asks for removal, which needs an entry with that GUID.
        if (i == tables.size()) {
            f.faults.push_back("InstallConfigurationTable removes " + guid_name(*guid) + ", which is not installed");
            return call.finish(EFI_NOT_FOUND);
        }
        // Taking away a table that the stub did not install is recorded as a fault, but the
        // removal still goes ahead as the caller asked.
        if (!records[i].by_stub)
            f.faults.push_back("InstallConfigurationTable removes the firmware's own " + guid_name(*guid));
        tables.erase(tables.begin() + i);
        records.erase(records.begin() + i);
    } else if (i < tables.size()) {
        tables[i].VendorTable = table;
        // A replaced entry counts as the stub's from now on, whoever installed the old one, so
        // leaks() will report it unless it is removed or marked with keep().
        records[i] = {true};
    } else {
        tables.push_back({*guid, table});
        records.push_back({true});
    }
    f.set_config_tables(std::move(tables), std::move(records));
    return call.finish(EFI_SUCCESS);
}

// ---- Variables, time, leaving boot services ----------------------------------

// Args: *DataSize as given, whether there is an Attributes pointer. Detail:
// the name and the vendor GUID.
EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)
{
    fake_call call = fw().enter("GetVariable", {size ? *size : 0, attributes != nullptr},
                                (name ? utf8(name) : "NULL") + " " + (vendor ? guid_name(*vendor) : "NULL"));
    if (call.failed())
        return call.status();
    if (!name || !vendor || !size)
        return call.finish(EFI_INVALID_PARAMETER);
    // The key pairs the name with the GUID's text, so the same name under another vendor is a
    // different variable.
    auto it = fw().variables.find({name, guid_text(*vendor)});
    if (it == fw().variables.end())
        return call.finish(EFI_NOT_FOUND);
    const auto &v = it->second;
    // Too small a size reports the size needed and copies nothing, so a first call with size 0
    // learns how much to allocate. As in locate_handle, the data pointer is looked at only once
    // the size is enough.
    if (*size < v.data.size()) {
        *size = static_cast<UINTN>(v.data.size());
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (!data)
        return call.finish(EFI_INVALID_PARAMETER);
    memcpy(data, v.data.data(), v.data.size());
    *size = static_cast<UINTN>(v.data.size());
    if (attributes)
        *attributes = v.attributes;
    return call.finish(EFI_SUCCESS);
}

// Args: Microseconds.
EFI_STATUS stall(UINTN microseconds)
{
    fake_call call = fw().enter("Stall", {microseconds});
    if (call.failed())
        return call.status();
    // One microsecond is ten 100 ns ticks, so Stall(1000) moves the clock by 10000. The value is
    // widened first so that the product does not overflow where UINTN has 32 bits. Timers that
    // fall due meanwhile stay armed until WaitForEvent sees them.
    fw().now += static_cast<uint64_t>(microseconds) * 10;
    return call.finish(EFI_SUCCESS);
}

// Args: ImageHandle, MapKey. Success clears the system table's boot services
// and console, as EDK2 does.
EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key)
{
    fake_firmware &f = fw();
    fake_call call = f.enter("ExitBootServices", {address_of(image), key});
    // Set after enter, and before the outcome is known: an injected failure or a stale key also
    // counts as a call. From then on enter accepts just the services in after_exit_call and the
    // runtime ones.
    f.exit_called = true;
    if (call.failed())
        return call.status();
    if (image != f.image_handle) {
        f.faults.push_back("ExitBootServices with " + hex_text(address_of(image)) +
                           ", which is not the image's handle");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    // A stale key is no fault, because firmware may change the map between the two calls. The
    // caller is expected to fetch the map again and retry, which after_exit_call permits.
    if (key != f.map_key)
        return call.finish(EFI_INVALID_PARAMETER);
    f.exited = true;
    // Only the pointers in the system table are cleared. The boot services table itself stays
    // filled in, so a call through a saved pointer still reaches its handler and is recorded as a
    // fault instead of crashing.
    EFI_SYSTEM_TABLE &st = f.system_table;
    st.BootServices = nullptr;
    st.ConsoleInHandle = st.ConsoleOutHandle = st.StandardErrorHandle = nullptr;
    st.ConIn = nullptr;
    st.ConOut = st.StdErr = nullptr;
    return call.finish(EFI_SUCCESS);
}

// Args: MemoryMapSize, DescriptorSize, DescriptorVersion, VirtualMap.
EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version, EFI_MEMORY_DESCRIPTOR *map)
{
    fake_firmware &f = fw();
    fake_call call = f.enter("SetVirtualAddressMap", {size, descriptor_size, version, address_of(map)});
    if (call.failed())
        return call.status();
    // The map may be set once, and only after boot services have ended. Both violations are
    // faults; the flag is set further down, so a call rejected for its arguments does not use up
    // the one chance.
    if (!f.exited || f.virtual_map_set) {
        f.faults.push_back(f.exited ? "SetVirtualAddressMap called again"
                                    : "SetVirtualAddressMap before ExitBootServices has succeeded");
        return call.finish(EFI_UNSUPPORTED);
    }
    // The first test also keeps a descriptor size of 0 away from the remainder operation. A size
    // of 0 with a NULL map passes and records an empty map.
    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || size % descriptor_size || (size && !map))
        return call.finish(EFI_INVALID_PARAMETER);
    f.virtual_map_set = true;
    f.virtual_map_descriptor_size = descriptor_size;
    f.virtual_map_version = version;
    // Steps by the caller's descriptor size, which may be larger than the structure. With a size
    // of 144 and a descriptor size of 48, entries are read at 0, 48 and 96; the extra bytes of
    // each are skipped. memcpy makes the alignment of the map irrelevant.
    for (UINTN at = 0; at < size; at += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        memcpy(&d, reinterpret_cast<uint8_t *>(map) + at, sizeof d);
        f.virtual_map.push_back(d);
    }
    return call.finish(EFI_SUCCESS);
}

// Pairs the address of a GUID with its name for guid_name.
struct known_guid {
    const EFI_GUID *guid;
    const char *name;
};

}  // namespace

// Defined in fake_memory.cpp.
EFI_STATUS fake_allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
EFI_STATUS fake_free_pages(EFI_PHYSICAL_ADDRESS, UINTN);
EFI_STATUS fake_get_memory_map(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
EFI_STATUS fake_allocate_pool(EFI_MEMORY_TYPE, UINTN, void **);
EFI_STATUS fake_free_pool(void *);

// ---- The log and failure injection -------------------------------------------

std::string firmware_call::text() const
{
    std::string t = service + "(";
    for (size_t i = 0; i < args.size(); i++)
        t += (i ? ", " : "") + hex_text(args[i]);
    t += ")";
    if (!detail.empty())
        t += " " + detail;
    t += " -> " + status_name(status);
    if (injected)
        t += " (injected)";
    return t;
}

std::ostream &operator<<(std::ostream &out, const firmware_call &call)
{
    return out << call.text();
}

// Looks the record up by index on each use, because calls may grow and move its elements while the
// service runs. A handler must test this before it writes any output, so that an injected failure
// leaves the caller's variables alone.
bool fake_call::failed() const
{
    return fw->calls[index].injected;
}

EFI_STATUS fake_call::status() const
{
    return fw->calls[index].status;
}

// Stores the status in the log entry and hands it back, so that a handler can log and return in
// one statement. Returning a status without it would leave the log entry without the real result.
EFI_STATUS fake_call::finish(EFI_STATUS status) const
{
    fw->calls[index].status = status;
    return status;
}

// Common entry of the services: it checks the exit rule, counts the call, runs the actions due,
// decides on an injection and logs the call. A breach of the exit rule is recorded, but the call
// is still carried out.
fake_call fake_firmware::enter(const std::string &service, std::vector<uint64_t> args, std::string detail)
{
    bool runtime = runtime_service_names.count(service);
    if (exited && !runtime)
        faults.push_back(service + " after ExitBootServices succeeded");
    else if (exit_called && !runtime && !after_exit_call.count(service))
        faults.push_back(service + " after ExitBootServices was called");

    // Numbers are per service and start at 0, so the first call of a service is call 0 in fail()
    // and when().
    unsigned n = call_counts[service]++;
    // Actions run before the injections are searched and before this call is logged. An action can
    // thus change the state the service is about to see, or even arrange for this very call to
    // fail.
    for (auto &a : actions)
        if (a.service == service && a.call == n && a.action)
            a.action();
    firmware_call record{service, std::move(args), std::move(detail)};
    for (auto &i : injections) {
        // Testing n >= first beforehand keeps the unsigned subtraction from wrapping. With first =
        // 2 and times = 3, calls 2, 3 and 4 fail. The injection added earliest wins when several
        // match.
        if (i.service == service && n >= i.first && (i.times == every_call || n - i.first < i.times)) {
            record.status = i.status;
            record.injected = true;
            break;
        }
    }
    calls.push_back(std::move(record));
    // An index, not a pointer into calls, since a later push_back can move the records.
    return {this, calls.size() - 1};
}

void fake_firmware::fail(const std::string &service, EFI_STATUS status, unsigned call, unsigned times)
{
    // A success status would skip the service's work while telling the caller it was done, so the
    // mistake is recorded as a fault of the test.
    if (status == EFI_SUCCESS)
        faults.push_back("fail() with EFI_SUCCESS for " + service);
    injections.push_back({service, call, times, status});
}

void fake_firmware::when(const std::string &service, unsigned call, std::function<void()> action)
{
    actions.push_back({service, call, std::move(action)});
}

// Console output is left out so that a test can compare the order of calls without depending on
// the messages printed between them.
std::vector<std::string> fake_firmware::services() const
{
    std::vector<std::string> names;
    for (auto &c : calls)
        if (c.service != "ConOut.OutputString")
            names.push_back(c.service);
    return names;
}

std::vector<firmware_call> fake_firmware::calls_of(const std::string &service) const
{
    std::vector<firmware_call> of;
    for (auto &c : calls)
        if (c.service == service)
            of.push_back(c);
    return of;
}

std::vector<uint64_t> fake_firmware::args_of(const std::string &service, size_t arg) const
{
    std::vector<uint64_t> values;
    // at() throws if the call logged fewer arguments than asked for, so a wrong index in a test
    // does not pass unnoticed.
    for (auto &c : calls)
        if (c.service == service)
            values.push_back(c.args.at(arg));
    return values;
}

unsigned fake_firmware::count(const std::string &service) const
{
    // Uses the counters and not the log. While an action runs, its own call is already counted
    // here but not yet in calls.
    auto it = call_counts.find(service);
    return it == call_counts.end() ? 0 : it->second;
}

// ---- Set-up -------------------------------------------------------------------

fake_firmware::fake_firmware()
{
    fake_cpu = {};
    // Services that are not assigned below stay null pointers, so a stub that starts to use a new
    // one needs a handler added here.
    memset(&system_table, 0, sizeof system_table);
    memset(&boot_services, 0, sizeof boot_services);
    memset(&runtime_services, 0, sizeof runtime_services);
    memset(&con_out, 0, sizeof con_out);
    memset(&con_in, 0, sizeof con_in);
    memset(&loaded_image, 0, sizeof loaded_image);

    boot_services.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x20046, sizeof boot_services, 0, 0};
    boot_services.AllocatePages = fake_allocate_pages;
    boot_services.FreePages = fake_free_pages;
    boot_services.GetMemoryMap = fake_get_memory_map;
    boot_services.AllocatePool = fake_allocate_pool;
    boot_services.FreePool = fake_free_pool;
    boot_services.CreateEvent = create_event;
    boot_services.SetTimer = set_timer;
    boot_services.WaitForEvent = wait_for_event;
    boot_services.CloseEvent = close_event;
    boot_services.HandleProtocol = handle_protocol;
    boot_services.LocateHandle = locate_handle;
    boot_services.LocateDevicePath = locate_device_path;
    boot_services.InstallConfigurationTable = install_configuration_table;
    boot_services.ExitBootServices = exit_boot_services;
    boot_services.Stall = stall;
    boot_services.DisconnectController = disconnect_controller;
    boot_services.LocateProtocol = locate_protocol;
    runtime_services.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x20046, sizeof runtime_services, 0, 0};
    runtime_services.GetVariable = get_variable;
    runtime_services.SetVirtualAddressMap = set_virtual_address_map;

    con_out.OutputString = output_string;
    con_in.ReadKeyStroke = read_key_stroke;
    // wait_for_event compares against this address to tell the key event from timers.
    con_in.WaitForKey = &key_event;

    system_table.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x20046, sizeof system_table, 0, 0};
    // The tables point at members of this object, so it must stay at its address for as long as
    // the stub may use them.
    system_table.ConIn = &con_in;
    system_table.ConOut = &con_out;
    // Shares the console output protocol, so text sent to standard error is logged and collected
    // as ConOut text too.
    system_table.StdErr = &con_out;
    system_table.BootServices = &boot_services;
    system_table.RuntimeServices = &runtime_services;

    image_handle = add_handle();
    loaded_image.Revision = 0x1000;
    loaded_image.SystemTable = &system_table;
    loaded_image.ImageCodeType = EfiLoaderCode;
    loaded_image.ImageDataType = EfiLoaderData;
    install_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);

    // The former fake and system table pointer are saved before being replaced, which lets the
    // destructor of a nested fake give control back to the outer one.
    previous = current;
    current = this;
    previous_table = firmware_system_table;
    firmware_system_table = &system_table;
}

fake_firmware::~fake_firmware()
{
    // Buffers still in pool at the end are released whether or not they were reported, so a test
    // that wants leaks() has to ask before the fake is destroyed.
    for (auto &buffer : pool)
        free(buffer.first);
    pool.clear();
    memory.reset();  // hands the arena back
    firmware_system_table = previous_table;
    current = previous;
}

// ---- Handles ------------------------------------------------------------------

EFI_HANDLE fake_firmware::add_handle()
{
    // A handle is the address of its record. Each record is allocated on its own, so handles stay
    // valid while the vector grows.
    handles.push_back(std::make_unique<handle_record>());
    return handles.back().get();
}

fake_firmware::handle_record *fake_firmware::find_handle(EFI_HANDLE handle)
{
    for (auto &h : handles)
        if (h.get() == handle)
            return h.get();
    return nullptr;
}

void fake_firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &protocol, void *interface)
{
    handle_record *h = find_handle(handle);
    if (!h) {
        faults.push_back("install_protocol on " + hex_text(address_of(handle)) + ", which is no handle");
        return;
    }
    // A handle has at most one entry per GUID: installing again replaces the interface in place.
    for (auto &p : h->protocols) {
        if (same_guid(p.first, protocol)) {
            p.second = interface;
            return;
        }
    }
    h->protocols.emplace_back(protocol, interface);
}

void fake_firmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID &protocol)
{
    handle_record *h = find_handle(handle);
    // An unknown handle is ignored here, in contrast to install_protocol, which records a fault.
    if (!h)
        return;
    auto &list = h->protocols;
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto &p) { return same_guid(p.first, protocol); }),
               list.end());
}

void fake_firmware::set_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path)
{
    handle_record *h = find_handle(handle);
    if (!h || path.size() < 4 || device_path_size(path.data()) + 4 > static_cast<int64_t>(path.size())) {
        faults.push_back("set_device_path without a handle, or with a malformed path");
        return;
    }
    // The handle owns a copy of the path, so the caller's vector may go away. Replacing a path
    // frees the old copy, which is why the protocol has to be pointed at the new one afterwards.
    h->device_path.reset(new uint8_t[path.size()]);
    memcpy(h->device_path.get(), path.data(), path.size());
    install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, h->device_path.get());
}

std::vector<uint8_t> fake_firmware::device_path_node(uint8_t type, uint8_t sub_type, const std::vector<uint8_t> &data)
{
    // The length counts the 4-byte header and is stored low byte first: 16 bytes of data give 20,
    // stored as 14 00 (hex).
    size_t length = 4 + data.size();
    std::vector<uint8_t> node = {type, sub_type, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    node.insert(node.end(), data.begin(), data.end());
    return node;
}

std::vector<uint8_t> fake_firmware::end_node()
{
    return device_path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

std::vector<uint8_t> fake_firmware::vendor_media_path(const EFI_GUID &vendor)
{
    auto *bytes = reinterpret_cast<const uint8_t *>(&vendor);
    // The node's data is the GUID's 16 raw bytes, making a 20-byte node; with the 4-byte end node
    // the path is 24 bytes long.
    std::vector<uint8_t> path = device_path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {bytes, bytes + sizeof vendor});
    std::vector<uint8_t> end = end_node();
    path.insert(path.end(), end.begin(), end.end());
    return path;
}

// ---- Configuration tables -------------------------------------------------------

void fake_firmware::set_config_tables(std::vector<EFI_CONFIGURATION_TABLE> tables, std::vector<table_record> records)
{
    // New storage every time, so that a stub that keeps the old array reads
    // freed memory.
    std::vector<EFI_CONFIGURATION_TABLE> fresh(tables.begin(), tables.end());
    // The old array ends up in fresh and is freed on return. It was still allocated when the new
    // one was made, so the new address is sure to differ.
    config_tables.swap(fresh);
    config_records = std::move(records);
    // The system table does not follow the vector by itself, so count and pointer must be renewed
    // with each change.
    system_table.NumberOfTableEntries = static_cast<UINTN>(config_tables.size());
    system_table.ConfigurationTable = config_tables.empty() ? nullptr : config_tables.data();
}

void fake_firmware::install_table(const EFI_GUID &guid, void *table)
{
    auto tables = config_tables;
    auto records = config_records;
    size_t i = 0;
    while (i < tables.size() && !same_guid(tables[i].VendorGuid, guid))
        i++;
    if (i == tables.size()) {
        tables.push_back({guid, table});
        // Marked as the firmware's own, so leaks() passes over it and removal by the stub is a
        // fault. Otherwise this follows install_configuration_table, without going through enter.
        records.push_back({false});
    } else {
        tables[i].VendorTable = table;
        records[i] = {false};
    }
    set_config_tables(std::move(tables), std::move(records));
}

void *fake_firmware::table(const EFI_GUID &guid) const
{
    for (auto &t : config_tables)
        if (same_guid(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

// ---- Variables, console, keys ------------------------------------------------------

void fake_firmware::set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                                 const std::vector<uint8_t> &data)
{
    variables[{name, guid_text(vendor)}] = {attributes, data};
}

std::u16string fake_firmware::output() const
{
    std::u16string all;
    for (auto &call : output_calls)
        all += call;
    return all;
}

void fake_firmware::add_key(uint64_t arrives_at, EFI_INPUT_KEY key)
{
    // Appended without sorting, while the services look only at the front. Keys have to be added
    // in order of arrival, or a late one holds back those behind it.
    keys.emplace_back(arrives_at, key);
}

void fake_firmware::remove_con_in()
{
    system_table.ConIn = nullptr;
}

// ---- Accounting --------------------------------------------------------------------

std::vector<std::string> fake_firmware::leaks() const
{
    std::vector<std::string> lines;
    for (auto &[p, b] : pool)
        if (b.by_stub && !b.kept)
            lines.push_back("pool buffer of " + std::to_string(b.size) + " bytes at " + hex_text(address_of(p)) +
                            " was not freed");
    for (auto &[a, p] : pages)
        if (p.by_stub && !p.kept)
            lines.push_back(std::to_string(p.pages) + " pages at " + hex_text(a) + " were not freed");
    // Events and open files have no kept mark: whatever is still listed is a leak. Pool buffers,
    // pages and tables count only when the stub took them and the test did not exempt them.
    for (auto &e : events)
        lines.push_back("event " + hex_text(address_of(e.first)) + " was not closed");
    for (auto &[file, name] : open_files)
        lines.push_back("file " + name + " at " + hex_text(address_of(file)) + " was not closed");
    for (size_t i = 0; i < config_tables.size(); i++)
        if (config_records[i].by_stub && !config_records[i].kept)
            lines.push_back("configuration table " + guid_name(config_tables[i].VendorGuid) + " at " +
                            hex_text(address_of(config_tables[i].VendorTable)) + " was left installed");
    return lines;
}

void fake_firmware::keep(const void *pointer)
{
    // One address can be both a pool buffer and an installed table, as when the stub allocates a
    // table and installs it. Both entries are marked, so the search does not stop at the first
    // hit.
    bool found = false;
    auto it = pool.find(const_cast<void *>(pointer));
    if (it != pool.end()) {
        it->second.kept = true;
        found = true;
    }
    for (size_t i = 0; i < config_tables.size(); i++) {
        if (config_tables[i].VendorTable == pointer) {
            config_records[i].kept = true;
            found = true;
        }
    }
    if (!found)
        faults.push_back("keep(" + hex_text(address_of(pointer)) + "): neither a pool buffer nor an installed table");
}

void fake_firmware::keep_pages(uint64_t address)
{
    // The address must be the start of an allocation; one in the middle of a range is not found.
    auto it = pages.find(address);
    if (it == pages.end())
        faults.push_back("keep_pages(" + hex_text(address) + "): no pages were allocated there");
    else
        it->second.kept = true;
}

void fake_firmware::open_file(const void *file, const std::string &name)
{
    // emplace leaves an existing entry alone, so a second opening of the same address is a fault
    // and the first name is kept.
    if (!open_files.emplace(file, name).second)
        faults.push_back("file " + hex_text(address_of(file)) + " opened twice");
}

bool fake_firmware::close_file(const void *file)
{
    // The result tells the caller whether the file was open; a second close yields false as well
    // as a fault.
    if (open_files.erase(file))
        return true;
    faults.push_back("closing file " + hex_text(address_of(file)) + ", which is not open");
    return false;
}

void fake_firmware::take_back(void *buffer)
{
    // Releases a buffer on the firmware's behalf, calling free_pool_buffer directly instead of
    // making a logged FreePool call.
    if (!free_pool_buffer(buffer))
        faults.push_back("take_back of " + hex_text(address_of(buffer)) + ", which is no pool buffer");
}

// ---- Names ---------------------------------------------------------------------------

std::string hex_text(uint64_t value)
{
    // Long enough for 0x, 16 digits and the terminator, which is 19 characters.
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Appends one code point in one to four bytes, with six bits in each byte after the first.
// Example: 20AC (hex) takes the three-byte branch and gives E2 82 AC. Surrogate values are not
// refused, so utf8 can show a lone one.
void append_utf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Also the vendor part of the key in variables, so set_variable and get_variable must both use it.
// The text is 36 characters and fits the buffer with its terminator.
std::string guid_text(const EFI_GUID &g)
{
    char text[40];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
             g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string guid_name(const EFI_GUID &guid)
{
// Takes the address and the spelling of its argument, so the GUID must be an object that outlives
// the static table, not a temporary value.
#define KNOWN(g) {&g, #g}
    static const known_guid known[] = {
        KNOWN(EFI_LOADED_IMAGE_PROTOCOL_GUID), KNOWN(EFI_DEVICE_PATH_PROTOCOL_GUID),
        KNOWN(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), KNOWN(EFI_FILE_INFO_ID), KNOWN(EFI_LOAD_FILE2_PROTOCOL_GUID),
        KNOWN(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), KNOWN(EFI_CONSOLE_OUT_DEVICE_GUID),
        KNOWN(EFI_PCI_IO_PROTOCOL_GUID), KNOWN(EFI_RNG_PROTOCOL_GUID), KNOWN(EFI_RNG_ALGORITHM_RAW),
        KNOWN(EFI_TCG2_PROTOCOL_GUID), KNOWN(EFI_TCG2_FINAL_EVENTS_TABLE_GUID), KNOWN(EFI_PROPERTIES_TABLE_GUID),
        KNOWN(EFI_RT_PROPERTIES_TABLE_GUID), KNOWN(EFI_DTB_TABLE_GUID), KNOWN(EFI_GLOBAL_VARIABLE),
        KNOWN(shim_variable_guid), KNOWN(TOVRA_EFI_INITRD_MEDIA_GUID), KNOWN(random_seed_table_guid),
        KNOWN(tpm_event_log_table_guid), KNOWN(memory_reservation_table_guid), KNOWN(cpu_state_table_guid),
        KNOWN(screen_info_table_guid),
    };
#undef KNOWN
    for (auto &k : known)
        if (same_guid(*k.guid, guid))
            return k.name;
    return guid_text(guid);
}

std::string status_name(EFI_STATUS status)
{
    static const std::map<EFI_STATUS, const char *> names = {
        {EFI_SUCCESS, "EFI_SUCCESS"},
        {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
        {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
        {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
        {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
        {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
        {EFI_NOT_READY, "EFI_NOT_READY"},
        {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
        {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
        {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
        {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
        {EFI_TIMEOUT, "EFI_TIMEOUT"},
        {EFI_ABORTED, "EFI_ABORTED"},
        {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    };
    auto it = names.find(status);
    // A status without a name is shown in hex, so an unusual injected value is still readable in a
    // report.
    return it == names.end() ? hex_text(status) : it->second;
}

// ---- Walking every failure --------------------------------------------------------------

const std::set<std::string> walk_skips = {"ConOut.OutputString", "FreePool", "FreePages", "CloseEvent"};

// The index is the place in the whole log and the number after # counts calls of that service,
// both from 0. "call 7 (AllocatePool #2)" is the eighth call overall and the third AllocatePool.
std::string injected_failure::text() const
{
    return "call " + std::to_string(index) + " (" + service + " #" + std::to_string(call) + ") failing with " +
           status_name(status);
}

namespace {

// Has to run while the fake is alive, since leaks() reads its books. The run text goes in front of
// each line, so a problem can be traced to the failure that led to it.
void collect_problems(const fake_firmware &f, const std::string &run, std::vector<std::string> &problems)
{
    for (auto &line : f.leaks())
        problems.push_back(run + ": leak: " + line);
    for (auto &line : f.faults)
        problems.push_back(run + ": fault: " + line);
}

}  // namespace

// Runs the scenario once undisturbed to learn its calls, then once more for each of them with that
// call failing. The scenario must make the same calls each time, since a failure is addressed by
// service and number. It gets a null pointer in the first run and the failure in the later ones,
// so it can adapt what it expects.
failure_walk walk_every_failure(const std::function<void(fake_firmware &, const injected_failure *)> &scenario,
                                EFI_STATUS status, const std::set<std::string> &skip)
{
    failure_walk walk;
    std::vector<injected_failure> failures;
    {
        // The stub's globals outlive a fake, so they are saved before a run and restored after it;
        // otherwise one run's leftovers would change the next.
        stub_globals saved = stub_globals::now();
        fake_firmware f;
        scenario(f, nullptr);
        std::map<std::string, unsigned> seen;
        for (size_t i = 0; i < f.calls.size(); i++) {
            const std::string &s = f.calls[i].service;
            unsigned n = seen[s]++;
            // Skipped services are still counted in seen and in i, so that the numbers match those
            // enter hands out. With AllocatePool, a skipped FreePool and AllocatePool in the log,
            // the failures are index 0 (#0) and index 2 (#1), and the scenario runs three times in
            // all.
            if (!skip.count(s))
                failures.push_back({static_cast<unsigned>(i), s, n, status});
        }
        collect_problems(f, "without a failure", walk.problems);
        saved.restore();
    }
    // The number of calls that will be made to fail, not of all the calls logged.
    walk.calls = static_cast<unsigned>(failures.size());
    for (auto &failure : failures) {
        stub_globals saved = stub_globals::now();
        fake_firmware f;
        f.fail(failure.service, failure.status, failure.call);
        scenario(f, &failure);
        // Guards against a scenario that took another path this time: without an injected call in
        // the log the run has proved nothing, and that is reported as a problem.
        bool reached = std::any_of(f.calls.begin(), f.calls.end(), [](auto &c) { return c.injected; });
        if (!reached)
            walk.problems.push_back("with " + failure.text() + ": the call was not made");
        collect_problems(f, "with " + failure.text(), walk.problems);
        saved.restore();
    }
    return walk;
}
