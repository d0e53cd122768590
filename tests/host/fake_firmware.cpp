#include "tests/host/fake_firmware.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "stub/data.h"

fake_firmware *fake_firmware::current;

namespace {

constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

fake_firmware &fw()
{
    return *fake_firmware::current;
}

std::string hex(uintptr_t value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(value));
    return text;
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
    fw().output_calls.emplace_back(text);
    return fw().output_status;
}

EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
{
    fake_firmware &f = fw();
    if (f.read_key_status != EFI_SUCCESS)
        return f.read_key_status;
    if (f.keys.empty() || f.keys.front().first > f.now)
        return EFI_NOT_READY;
    *key = f.keys.front().second;
    f.keys.pop_front();
    return EFI_SUCCESS;
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    fake_firmware &f = fw();
    if (static_cast<int>(f.allocations++) == f.fail_allocation)
        return EFI_OUT_OF_RESOURCES;
    void *p = malloc(size);  // exact, so that ASan sees the first byte past it
    if (!p)
        return EFI_OUT_OF_RESOURCES;
    f.pool[p] = {size, type};
    *buffer = p;
    return EFI_SUCCESS;
}

EFI_STATUS free_pool(void *buffer)
{
    fake_firmware &f = fw();
    if (!f.pool.erase(buffer)) {
        f.faults.push_back("FreePool of " + hex(reinterpret_cast<uintptr_t>(buffer)) + ", which the pool did not give");
        return EFI_INVALID_PARAMETER;
    }
    free(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void *, EFI_EVENT *event)
{
    fake_firmware &f = fw();
    if (f.create_event_status != EFI_SUCCESS)
        return f.create_event_status;
    if (type != EVT_TIMER || notify) {
        f.faults.push_back("CreateEvent of a kind the fake does not have: type " + hex(type));
        return EFI_UNSUPPORTED;
    }
    static uintptr_t next_handle = 0x1000;
    EFI_EVENT handle = reinterpret_cast<EFI_EVENT>(next_handle += 0x10);
    f.events[handle] = {type, false, 0};
    *event = handle;
    return EFI_SUCCESS;
}

EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
    fake_firmware &f = fw();
    f.timer_settings.push_back({event, type, trigger_time});
    if (f.set_timer_status != EFI_SUCCESS)
        return f.set_timer_status;
    auto it = f.events.find(event);
    if (it == f.events.end() || type == TimerPeriodic || type > TimerRelative) {
        f.faults.push_back("SetTimer on an unknown event, or of a type the fake does not have");
        return EFI_INVALID_PARAMETER;
    }
    it->second.armed = type != TimerCancel;
    it->second.fires_at = f.now + trigger_time;
    return EFI_SUCCESS;
}

// Runs the virtual clock to the first of the events to be signalled (the
// first in the list on a tie); a timer that fires is disarmed.
EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *list, UINTN *index)
{
    fake_firmware &f = fw();
    if (f.wait_for_event_status != EFI_SUCCESS)
        return f.wait_for_event_status;
    uint64_t first = never;
    UINTN chosen = 0;
    for (UINTN i = 0; i < count; i++) {
        uint64_t at;
        if (list[i] == &f.key_event) {
            at = f.keys.empty() ? never : f.keys.front().first;
        } else {
            auto it = f.events.find(list[i]);
            if (it == f.events.end()) {
                f.faults.push_back("WaitForEvent on an unknown event");
                return EFI_INVALID_PARAMETER;
            }
            at = it->second.armed ? it->second.fires_at : never;
        }
        if (at < first) {
            first = at;
            chosen = i;
        }
    }
    if (first == never) {
        f.faults.push_back("WaitForEvent would wait for ever");
        return EFI_DEVICE_ERROR;
    }
    if (first > f.now)
        f.now = first;
    auto it = f.events.find(list[chosen]);
    if (it != f.events.end())
        it->second.armed = false;
    *index = chosen;
    return EFI_SUCCESS;
}

EFI_STATUS close_event(EFI_EVENT event)
{
    fake_firmware &f = fw();
    if (!f.events.erase(event)) {
        f.faults.push_back("CloseEvent of an unknown event");
        return EFI_INVALID_PARAMETER;
    }
    f.closed_events.push_back(event);
    return EFI_SUCCESS;
}

}  // namespace

fake_firmware::fake_firmware()
{
    memset(&system_table, 0, sizeof system_table);
    memset(&boot_services, 0, sizeof boot_services);
    memset(&runtime_services, 0, sizeof runtime_services);
    memset(&con_out, 0, sizeof con_out);
    memset(&con_in, 0, sizeof con_in);

    boot_services.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x20046, sizeof boot_services, 0, 0};
    boot_services.AllocatePool = allocate_pool;
    boot_services.FreePool = free_pool;
    boot_services.CreateEvent = create_event;
    boot_services.SetTimer = set_timer;
    boot_services.WaitForEvent = wait_for_event;
    boot_services.CloseEvent = close_event;
    runtime_services.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x20046, sizeof runtime_services, 0, 0};

    con_out.OutputString = output_string;
    con_in.ReadKeyStroke = read_key_stroke;
    con_in.WaitForKey = &key_event;

    system_table.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x20046, sizeof system_table, 0, 0};
    system_table.ConIn = &con_in;
    system_table.ConOut = &con_out;
    system_table.StdErr = &con_out;
    system_table.BootServices = &boot_services;
    system_table.RuntimeServices = &runtime_services;

    previous = current;
    current = this;
    previous_table = firmware_system_table;
    firmware_system_table = &system_table;
}

fake_firmware::~fake_firmware()
{
    for (auto &buffer : pool)
        free(buffer.first);
    firmware_system_table = previous_table;
    current = previous;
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
    keys.emplace_back(arrives_at, key);
}

void fake_firmware::remove_con_in()
{
    system_table.ConIn = nullptr;
}

std::vector<std::string> fake_firmware::leaks() const
{
    std::vector<std::string> lines;
    for (auto &buffer : pool)
        lines.push_back("pool buffer of " + std::to_string(buffer.second.size) + " bytes at " +
                        hex(reinterpret_cast<uintptr_t>(buffer.first)) + " was not freed");
    for (auto &e : events)
        lines.push_back("event " + hex(reinterpret_cast<uintptr_t>(e.first)) + " was not closed");
    return lines;
}

void fake_firmware::take_back(void *buffer)
{
    ::free_pool(buffer);
}
