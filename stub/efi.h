// The UEFI types the firmware boot stub uses, for 32-bit ARM: 4-byte pointers
// and UINTN, 64-bit fields at 8-byte boundaries. Enumerations appear in
// records and calls only with their size fixed at 32 bits. Firmware calls use
// the platform's standard calling convention, so no calling-convention
// attribute is needed: a 64-bit argument (an EFI_PHYSICAL_ADDRESS, a file
// position) takes an even-odd register pair or an 8-aligned stack slot, which
// is why every such argument is declared UINT64 and never narrowed. Pointers
// to what the firmware only reads are const. Records that the stub does not
// read are declared only.
//
// The host tests build this header with -m32 -malign-double, which gives the
// same layout; the static_asserts hold on both.
#ifndef TOVRA_STUB_EFI_H
#define TOVRA_STUB_EFI_H

#include <stddef.h>
#include <stdint.h>

// Describes the binary interface between the stub and the firmware as plain records of data and
// function pointers. The system table is the root: it leads to the boot services, the runtime
// services, the console and the array of configuration tables. Boot services turn a handle and a
// GUID into a protocol record, whose functions take that record back as their first argument,
// This. Where the size of a result is not known beforehand, the caller usually asks once for the
// size and again with a buffer. ExitBootServices divides the calls in time: boot services before
// it, runtime services also after it. The order of the members is the interface, and the
// assertions pin it at compile time.
typedef uint8_t BOOLEAN;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef uintptr_t UINTN;
typedef char16_t CHAR16;

typedef UINTN EFI_STATUS;
// Handles and events are both void *, so the compiler does not notice one passed in place of the
// other. They are opaque: they are only handed back to the firmware, never dereferenced.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
// Physical addresses are 64 bits wide although pointers are 32. Turning one into a pointer drops
// the upper half, so 0x100001000 would become 0x1000; a range at or above 4 GiB has to be ruled
// out before the conversion.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The offsets asserted further down count 4 bytes for each pointer and function slot. In a 64-bit
// build nearly all of them would move, so such a build stops here with a readable message first.
static_assert(sizeof(UINTN) == 4 && sizeof(void *) == 4, "the 32-bit ARM layout");
// With 4-byte alignment, EFI_MEMORY_DESCRIPTOR would lose the gap behind Type: PhysicalStart would
// move from 8 to 4 and the record would shrink from 40 to 36 bytes.
static_assert(alignof(UINT64) == 8, "64-bit fields are 8-byte aligned (build hosts with -malign-double)");

// The top bit of the 32-bit UINTN marks an error, so EFI_NOT_FOUND is 0x8000000e. UEFI warnings
// are non-zero without this bit: a comparison with EFI_SUCCESS treats them as failures, a test of
// this bit alone lets them pass.
constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
// The numbers are not consecutive here: after 21 comes 26, which gives 0x8000001a. They are the
// values that the firmware returns, so closing the gap would break comparisons.
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// The first three fields are little-endian integers and the last eight are single bytes in written
// order: a Data1 of 0x5b1b31a1 lies in memory as a1 31 1b 5b. Data1 gives the record 4-byte
// alignment, so a GUID inside a packed byte stream should be copied out or compared by bytes.
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// GUIDs of the firmware's protocols, tables and variables.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Differs from EFI_DEVICE_PATH_PROTOCOL_GUID only in the last digit of Data1 (92 against 91), so a
// comparison must cover the whole GUID, Data1 included. It is no protocol: it goes to GetInfo of a
// file as InformationType.
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Names an algorithm, not a protocol: it is passed to GetRNG as RNGAlgorithm, whereas
// EFI_RNG_PROTOCOL_GUID finds the protocol itself.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// This GUID and the next three name configuration tables. They are looked for in the system
// table's ConfigurationTable array, not with LocateProtocol or HandleProtocol.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
// The vendor GUID of the variables that UEFI itself defines. Variables are identified by name and
// GUID together, so the same name under shim_variable_guid is a different variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// GUIDs that are not UEFI's: the shim boot loader's variables, the initrd's
// vendor media path, and the tables the stub installs for the kernel (the
// processor-state and screen-information GUIDs are stub data, stub/data.h).
constexpr EFI_GUID shim_variable_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
// Stands in the Guid field of a VENDOR_DEVICE_PATH node; a handle that carries such a path can be
// found with LocateDevicePath.
constexpr EFI_GUID TOVRA_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr EFI_GUID random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr EFI_GUID tpm_event_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr EFI_GUID memory_reservation_table_guid = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// The values follow from the order, beginning with 0: EfiConventionalMemory is 7 and
// EfiPersistentMemory 14. The firmware uses the same numbers in its memory map, so an entry
// inserted or moved would change the meaning of those behind it.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
};

// The firmware's memory map: descriptors at the stride that GetMemoryMap
// reports (at least this record's size; EDK2 reports 48), never at
// sizeof(EFI_MEMORY_DESCRIPTOR). Type is a plain word because a map may hold
// types beyond the enumeration (OEM and OS ranges).
struct EFI_MEMORY_DESCRIPTOR {
    // Four bytes of padding follow, because PhysicalStart needs an 8-byte boundary: 4 + 4 + 4 * 8
    // makes the 40 bytes asserted below.
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;  // of 4 KiB
    UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// A 32-bit constant: multiplied by the 64-bit NumberOfPages it gives a 64-bit size, but multiplied
// by a UINTN page count it wraps at 4 GiB. 0x100000 pages would come out as 0 bytes.
constexpr UINT32 EFI_PAGE_SIZE = 4096;
constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
// Bit 63 of Attribute, set on the regions that stay in use by the runtime services. The test has
// to be made in 64 bits, since a copy of Attribute in a UINTN has already lost the bit.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000;

// The type decides what AllocatePages reads from *Memory beforehand: nothing for AllocateAnyPages,
// the highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. On
// success *Memory holds the start in all three cases.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };
// These types are passed by value and stored in records, where another size would shift what
// follows. The fixed underlying type ensures 32 bits even if the compiler is told to use short
// enumerations.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && sizeof(EFI_TIMER_DELAY) == 4 && sizeof(EFI_RESET_TYPE) == 4);

// An event of this type alone has no notification function; it is set with SetTimer and then
// waited for with WaitForEvent or polled with CheckEvent.
constexpr UINT32 EVT_TIMER = 0x80000000;

typedef void (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

// A device path is a list of nodes, each beginning with this header and
// Length bytes long (the header included; little-endian, at any alignment),
// ended by a node of type END_DEVICE_PATH_TYPE.
struct EFI_DEVICE_PATH_PROTOCOL {
    // All members are bytes, so a node may be read at any address. The length is Length[0] |
    // Length[1] << 8, for example 0x14, 0x00 for 20 bytes, and the next node begins that many
    // bytes after this one. A length below 4 cannot be valid, and with 0 a walk would never move
    // on.
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
// Only this subtype ends the whole path. An end node with another subtype can separate two
// instances in one path, so code that looks for the real end checks both Type and SubType.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// A vendor-defined node: the header and the vendor's GUID.
struct VENDOR_DEVICE_PATH {
    // For a node without vendor data the header's Length is the size of this record, 20, stored as
    // 0x14, 0x00. The GUID raises the alignment to 4, although the header alone may lie at any
    // address.
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

// The two Pad bytes are part of the layout: Pad1 brings the date and time fields to 8 bytes, so
// that Nanosecond is aligned, and Pad2 fills the record to 16. TimeZone is signed, in minutes.
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// Incomplete types suffice here because the prototypes below use only pointers to them. Code that
// wants to look inside one has to define it first.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
struct EFI_TIME_CAPABILITIES;
struct EFI_CAPSULE_HEADER;

// Begins the system table and both service tables. Its 24 bytes put the first member behind it at
// 0x18, and its UINT64 gives those tables 8-byte alignment. CRC32 covers HeaderSize bytes with the
// CRC32 field itself counted as zero, so changing a table makes its checksum stale.
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);

// The letters are in memory order: on a little-endian processor the lowest byte, 0x49, comes first
// and is the "I".
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;    // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42;   // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552;  // "RUNTSERV"

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// ReadKeyStroke does not wait: without a pending key it returns EFI_NOT_READY. To wait with a time
// limit, WaitForKey and a timer event go into one WaitForEvent array, and the returned index tells
// which of the two came first.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
    EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

// Five words and one byte are 21 bytes; the alignment pads the record to the asserted 24.
struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

// Strings are 16-bit characters ended by a NUL, and a new line needs both a carriage return and a
// line feed. The nine functions take 36 bytes, which puts the Mode pointer at 36.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
    EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
    EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
    EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
    EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
    EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
    EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
    EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);

// A call goes to a fixed slot, at 0x18 + 4 * index: LocateProtocol has index 37, hence 0xac. Slots
// that the stub does not call must therefore stay, in their order. The table is usable only until
// ExitBootServices succeeds.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Task priority
    EFI_TPL (*RaiseTPL)(EFI_TPL NewTpl);
    void (*RestoreTPL)(EFI_TPL OldTpl);

    // Memory
    EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory);
    // Memory takes r0 and r1, and Pages goes in r2. With a 32-bit Memory the page count would
    // arrive in r1, where the firmware expects the upper half of the address.
    EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // EFI_BUFFER_TOO_SMALL with the size needed in *MemoryMapSize when the
    // map does not fit; each change of the map changes *MapKey.
    EFI_STATUS (*GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
    // Memory from here goes back through FreePool, which needs no size; memory from AllocatePages
    // goes back through FreePages with its page count. The two kinds must not be mixed.
    EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
    EFI_STATUS (*FreePool)(void *Buffer);

    // Events and timers
    EFI_STATUS (*CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              void *NotifyContext, EFI_EVENT *Event);
    // TriggerTime counts units of 100 ns, so one second is 10,000,000. Stall counts microseconds,
    // where one second is 1,000,000.
    EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    // Blocks until one of the events is signalled and stores its zero-based position in the array
    // in *Index.
    EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
    EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
    EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
    EFI_STATUS (*CheckEvent)(EFI_EVENT Event);

    // Protocol handlers
    EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, void *Interface);
    EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *OldInterface,
                                             void *NewInterface);
    EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
    EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
    // Not callable, but it fills slot 0x5c; without it RegisterProtocolNotify and the entries
    // behind it would move down by 4 bytes.
    void *Reserved;
    EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
    // *BufferSize is in bytes, not handles: three handles need 12. When the buffer is too small,
    // the call returns EFI_BUFFER_TOO_SMALL and puts the size needed there.
    EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer);
    // Moves *DevicePath behind the longest leading part of the path that a
    // handle with the protocol has as its own device path.
    EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, const EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   EFI_HANDLE *Device);
    // Adds the table, replaces the one of the same GUID, or with Table NULL
    // removes it (EFI_NOT_FOUND when there is none).
    EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);

    // Images
    EFI_STATUS (*LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            void *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
    EFI_STATUS (*StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
    EFI_STATUS (*Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
    EFI_STATUS (*UnloadImage)(EFI_HANDLE ImageHandle);
    // EFI_INVALID_PARAMETER when MapKey is not that of the current map. Once
    // it has been called, failed or not, only GetMemoryMap and
    // ExitBootServices may be called of the boot services.
    EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

    // Miscellaneous
    EFI_STATUS (*GetNextMonotonicCount)(UINT64 *Count);
    EFI_STATUS (*Stall)(UINTN Microseconds);
    // Timeout is in seconds and 0 turns the watchdog off. WatchdogCode needs an even-odd pair, so
    // it takes r2 and r3, r1 stays unused, and the last two arguments go on the stack.
    EFI_STATUS (*SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);

    // Driver support
    EFI_STATUS (*ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
    EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);

    // Open and close protocol
    EFI_STATUS (*OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes);
    EFI_STATUS (*CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle);
    EFI_STATUS (*OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);

    // Library
    EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
    // Unlike LocateHandle, the firmware allocates the array itself and *NoHandles counts handles,
    // not bytes. The caller releases the array with FreePool.
    EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer);
    // Gives the first matching interface without saying which handle it belongs to. Where several
    // devices may offer the protocol, the handles have to be listed and asked one by one.
    EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
    // The variable arguments are pairs of a GUID pointer and an interface pointer, ended by a NULL
    // where the next GUID would stand; without it the firmware reads on through the stack. Handle
    // is a pointer to the handle here, but the handle itself in the uninstalling counterpart
    // below.
    EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
    EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

    // CRC
    EFI_STATUS (*CalculateCrc32)(void *Data, UINTN DataSize, UINT32 *Crc32);

    // Memory
    void (*CopyMem)(void *Destination, void *Source, UINTN Length);
    // The size comes before the value, the other way round from memset. Swapped arguments still
    // compile, since both are integers.
    void (*SetMem)(void *Buffer, UINTN Size, UINT8 Value);
    EFI_STATUS (*CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
};
// The total catches a slot added or lost, but not two slots exchanged, as they have the same size.
// The offsets below catch that for the entries they name; an entry newly put to use deserves such
// a line too.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 4);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x2c);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x34);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x3c);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x44);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0x64);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0x6c);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0x88);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x94);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xac);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0xc4);

// Laid out like the boot services, a header and then fixed slots, but still callable after
// ExitBootServices. Once SetVirtualAddressMap has succeeded, the firmware expects to be called
// through the new virtual addresses.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Time
    EFI_STATUS (*GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
    EFI_STATUS (*SetTime)(EFI_TIME *Time);
    EFI_STATUS (*GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
    EFI_STATUS (*SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);

    // Virtual memory
    // Once, after ExitBootServices has succeeded: the runtime descriptors
    // with their VirtualStart set.
    EFI_STATUS (*SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                       EFI_MEMORY_DESCRIPTOR *VirtualMap);
    EFI_STATUS (*ConvertPointer)(UINTN DebugDisposition, void **Address);

    // Variables
    // EFI_BUFFER_TOO_SMALL with the size needed in *DataSize when the data
    // does not fit; Attributes may be NULL.
    EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINTN *DataSize, void *Data);
    // Name and GUID are both input and output: each call takes the previous variable and returns
    // the next, beginning with an empty name and ending with EFI_NOT_FOUND. VariableNameSize is in
    // bytes.
    EFI_STATUS (*GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
    // Replaces the variable's whole data. A DataSize of 0 deletes the variable, so an empty value
    // cannot be stored this way.
    EFI_STATUS (*SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                              UINTN DataSize, const void *Data);

    // Miscellaneous
    EFI_STATUS (*GetNextHighMonotonicCount)(UINT32 *HighCount);
    // Returns nothing because control does not come back after a reset; there is no status to
    // check.
    void (*ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);

    // Capsules
    EFI_STATUS (*UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList);
    EFI_STATUS (*QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                           UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);

    // Variable information
    EFI_STATUS (*QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 4);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x4c);

// Bits to be combined: a variable that persists and can also be read by the running system needs
// all three, 0x7. UEFI does not accept runtime access without boot service access.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// An element of the system table's array, at a stride of 20 bytes. VendorTable has no type of its
// own: VendorGuid alone tells what it points to, so it is compared before the pointer is cast.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

// The header's 24 bytes and twelve 4-byte members make 72. Leaving the boot services also ends the
// use of the console members and of BootServices, so messages through ConOut have to come before
// that.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    // The number of elements in ConfigurationTable, not a size in bytes. InstallConfigurationTable
    // can change both members, so they are read again after a table has been installed or removed.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2c);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3c);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44);

// Describes a loaded image; the stub's own record is obtained with HandleProtocol on its image
// handle. The handle of the device it was loaded from, DeviceHandle, is the starting point for
// opening files on the same volume.
struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    // In bytes, not characters: ten CHAR16 characters give 20. LoadOptions is untyped, and its end
    // is found from this size rather than from a terminating NUL.
    UINT32 LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    // Its 8-byte alignment leaves a gap of 4 bytes behind ImageBase, from 0x24 to 0x28. The record
    // ends at 0x3c and is padded to 64 bytes for the same reason.
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS (*Unload)(EFI_HANDLE ImageHandle);
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x1c);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x38);

// Pixel layouts of the graphics output protocol.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    // The name gives the bytes in memory order: red is at the lowest address, so in a
    // little-endian 32-bit pixel red is 0x000000ff. In the next format blue comes first and red is
    // 0x00ff0000.
    PixelRedGreenBlueReserved8BitPerColor,
    PixelBlueGreenRedReserved8BitPerColor,
    // The only format for which the masks in PixelInformation count; with the others they are not
    // to be relied on.
    PixelBitMask,
    // There is no frame buffer to write to directly, only the Blt function. Such a mode is of no
    // use to code that needs a linear frame buffer after the boot services have ended.
    PixelBltOnly,
    PixelFormatMax,
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);

// The pixel size follows from the highest bit set in any of the four masks. Masks of 0xf800,
// 0x07e0 and 0x001f with no reserved bits end at bit 15, so a pixel has 16 bits.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;  // values above PixelFormatMax occur: compare as a number
    EFI_PIXEL_BITMASK PixelInformation;
    // The distance between rows in pixels, which may exceed HorizontalResolution. With 1366
    // visible pixels, 1376 per line and 4 bytes each, rows are 5504 bytes apart, not 5464; using
    // the width would slant the picture.
    UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    // The number of modes, not the highest one: valid mode numbers run from 0 to MaxMode - 1.
    UINT32 MaxMode;
    UINT32 Mode;  // the current mode
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;  // of the current mode
    UINTN SizeOfInfo;
    // Belongs to the current mode, as FrameBufferSize does, so both are read after the last
    // SetMode. It is 64 bits wide and may lie above what a 32-bit pointer reaches.
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
    EfiBltVideoFill,
    EfiBltVideoToBltBuffer,
    EfiBltBufferToVideo,
    EfiBltVideoToVideo,
};

// QueryMode describes a mode without switching to it, so all modes can be compared before one
// SetMode. SetMode updates the record behind Mode; values copied from there earlier are then out
// of date.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    // *Info is a pool buffer that the caller frees with FreePool.
    EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
    EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber);
    EFI_STATUS (*Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                      UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

// Files: the volume's root directory from OpenVolume, each file from Open.
constexpr UINT64 EFI_FILE_MODE_READ = 0x1;

struct EFI_FILE_IO_TOKEN;

// Both the volume's root directory and the files opened from it are of this type, and each handle
// is closed on its own. In Open, the first three arguments take r0 to r2; OpenMode needs an
// even-odd pair, so r3 is skipped and both 64-bit arguments go on the stack.
struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                       UINT64 OpenMode, UINT64 Attributes);
    EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *This);
    // Closes the handle as well, even when the file could not be deleted, so Close must not
    // follow.
    EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL *This);
    // *BufferSize: in, the bytes asked for; out, the bytes transferred.
    EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
    EFI_STATUS (*Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
    EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
    // Counts bytes from the start of the file; all bits set means the end of the file. Position
    // takes r2 and r3, with r1 unused.
    EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
    EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                          void *Buffer);
    EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                          const void *Buffer);
    EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL *This);
    // This entry and the three behind it exist only from the second revision of the protocol. With
    // an older Revision the firmware's record ends after Flush, and these slots must not be read.
    EFI_STATUS (*OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                         UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
    EFI_STATUS (*ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
    EFI_STATUS (*WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
    EFI_STATUS (*FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);

// The 4-byte function slot behind the 8-byte Revision leaves 4 bytes of padding at the end, hence
// 16 and not 12.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

// What GetInfo gives for EFI_FILE_INFO_ID: the fixed part, then the file's
// NUL-terminated name; Size covers both.
struct EFI_FILE_INFO {
    UINT64 Size;
    // The length of the contents in bytes, which is what a buffer for reading the file needs.
    // PhysicalSize is the space taken on the volume, and Size is that of this record with its
    // name.
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // Adds nothing to sizeof, so a buffer of 80 bytes has no room for a name. A name of five
    // characters takes 12 bytes with its NUL, which makes 92 in all.
    CHAR16 FileName[];
};
static_assert(sizeof(EFI_FILE_INFO) == 80 && offsetof(EFI_FILE_INFO, FileName) == 80);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);

// A file given by its device path: with Buffer NULL (or *BufferSize too
// small) EFI_BUFFER_TOO_SMALL and the size needed in *BufferSize.
struct EFI_LOAD_FILE2_PROTOCOL {
    // FilePath is the part of the path that LocateDevicePath left over, not the full path.
    // BootPolicy has to be false for this protocol. The usual order is one call for the size, an
    // allocation, and a second call for the data.
    EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL {
    // RNGAlgorithmListSize is in bytes: three algorithms need 48, as each is a GUID of 16 bytes.
    EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize, EFI_RNG_ALGORITHM *RNGAlgorithmList);
    // RNGAlgorithm NULL: the firmware's default algorithm.
    EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength,
                         UINT8 *RNGValue);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

// The TPM: its event log, in one of two formats.
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;  // SHA-1 events
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;    // crypto-agile events

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY;
struct EFI_TCG2_EVENT;

// The TPM functions before ExitBootServices. In HashLogExtendEvent, Flags takes r2 and r3 with r1
// left out, and the arguments behind it go on the stack; narrowing one of the 64-bit arguments
// would displace what follows it.
struct EFI_TCG2_PROTOCOL {
    EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
    // Location: the first event; LastEntry: the start of the last one (0:
    // the log is empty).
    EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                              BOOLEAN *EventLogTruncated);
    EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                     UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
    EFI_STATUS (*SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                UINT8 *OutputParameterBlock);
    EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
    EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
    EFI_STATUS (*GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                               UINT32 *Response);
    void *LogHashEvent;  // never called
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 32);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);

// Events logged after GetEventLog was first called, in the crypto-agile
// format, back to back from Event.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
    // Events have no common size: each holds its own number of digests and its own data length.
    // The next one is found only by parsing the one before it, and NumberOfEvents says when to
    // stop.
    UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16 && offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event) == 16);

// PCI functions: their location and configuration space.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    // The low two bits give the item size, 1 << (Width & 3) bytes: EfiPciIoWidthUint32 is 2, hence
    // 4 bytes. The Fifo group keeps the device address fixed while the buffer advances; the Fill
    // group keeps the buffer fixed while the device address advances.
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
    EfiPciIoWidthFifoUint8,
    EfiPciIoWidthFifoUint16,
    EfiPciIoWidthFifoUint32,
    EfiPciIoWidthFifoUint64,
    EfiPciIoWidthFillUint8,
    EfiPciIoWidthFillUint16,
    EfiPciIoWidthFillUint32,
    EfiPciIoWidthFillUint64,
    EfiPciIoWidthMaximum,
};
// Declared without values: the fixed underlying type makes them complete 32-bit types, which is
// enough for the prototypes below.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32;
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32;
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// Needed ahead of its definition because the access records take a pointer to it and are
// themselves members of it.
struct EFI_PCI_IO_PROTOCOL;

// Memory and I/O space, at an offset into a BAR.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    // The 64-bit Offset skips r3 and goes on the stack. The configuration functions below have a
    // 32-bit Offset in r2 and no BarIndex, so the two records are not interchangeable although
    // both are 8 bytes long.
    EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                       UINTN Count, void *Buffer);
    EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                        UINTN Count, void *Buffer);
};

// Configuration space: Count items of Width at Offset.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    // Count is in items, not bytes. One item of EfiPciIoWidthUint32 at Offset 0 reads the vendor
    // ID in the low half and the device ID in the high half.
    EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                       void *Buffer);
    EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                        void *Buffer);
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 8 && sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 8);

// Mem, Io and Pci are embedded records, not pointers, so a configuration read is
// pci->Pci.Read(pci, ...): This is the whole protocol, not the access record. Each of them takes
// two slots, which puts Pci at 24 and GetLocation at 56.
struct EFI_PCI_IO_PROTOCOL {
    EFI_STATUS (*PollMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                          UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
    EFI_STATUS (*PollIo)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                         UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_STATUS (*CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                          UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
    // *NumberOfBytes is both input and output: the firmware may map less than was asked for, so
    // the caller checks it afterwards. *Mapping is kept for Unmap.
    EFI_STATUS (*Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, void *HostAddress,
                      UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, void **Mapping);
    EFI_STATUS (*Unmap)(EFI_PCI_IO_PROTOCOL *This, void *Mapping);
    EFI_STATUS (*AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                 UINTN Pages, void **HostAddress, UINT64 Attributes);
    EFI_STATUS (*FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, void *HostAddress);
    EFI_STATUS (*Flush)(EFI_PCI_IO_PROTOCOL *This);
    EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                              UINTN *DeviceNumber, UINTN *FunctionNumber);
    EFI_STATUS (*Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Attributes, UINT64 *Result);
    EFI_STATUS (*GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
                                   void **Resources);
    EFI_STATUS (*SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex, UINT64 *Offset,
                                   UINT64 *Length);
    UINT64 RomSize;
    void *RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 24 && offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 28);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72 && offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);

// Configuration tables of the firmware's runtime properties.
struct EFI_RT_PROPERTIES_TABLE {
    // The first three members fill 8 bytes without padding. Where the firmware installs no such
    // table, UEFI takes all runtime services as supported, which is EFI_RT_SUPPORTED_ALL.
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);

constexpr UINT16 EFI_RT_PROPERTIES_TABLE_VERSION = 1;
// Bit 7, although SetVirtualAddressMap is slot 4 of the runtime services: the bits do not follow
// the order of the table. If it is clear, the call is not available and the runtime regions keep
// their physical addresses.
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;
// Fourteen bits, one for each of the fourteen functions in EFI_RUNTIME_SERVICES.
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;

struct EFI_PROPERTIES_TABLE {
    UINT32 Version;
    UINT32 Length;
    UINT64 MemoryProtectionAttribute;
};
static_assert(sizeof(EFI_PROPERTIES_TABLE) == 16);
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);

// Set when the firmware describes the code and data of one runtime image as separate regions.
// Their distance from each other must then be the same in the virtual map, because the image's
// code reaches its data by relative addresses.
constexpr UINT64 EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

#endif
