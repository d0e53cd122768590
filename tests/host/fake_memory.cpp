// The fake firmware's memory: a map of regions over an arena of host memory,
// AllocatePages, FreePages, GetMemoryMap, AllocatePool and FreePool.
//
// The map is a list of regions in the order a test laid them out. Taking
// pages splits a conventional region into pieces (the pieces keep its place
// in the list, in address order) and giving them back joins them again, so
// that the map returns to its layout when everything is given back: pieces
// join only with their neighbours from the same laid-out region, of the same
// type and attributes, as EDK2 joins its descriptors.
//
// The arena's free pages are poisoned for AddressSanitizer: the stub may
// touch only the pages it took and the firmware's own regions. Arenas are
// kept for the next fake once a fake is done with them, already poisoned,
// so that a fake costs nothing until its memory is first used.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>

#include "tests/host/fake_firmware.h"

namespace {

constexpr uint64_t page_bytes = EFI_PAGE_SIZE;
constexpr uint64_t four_gib = 1ull << 32;
// The highest page-aligned 64-bit address. The same value serves as the mask that rounds an
// address down to its page.
constexpr uint64_t no_limit = ~(page_bytes - 1);
constexpr uint32_t arena_alignment = 2 << 20;
constexpr uint32_t max_memory_type = 15;  // past EfiPersistentMemory

fake_firmware &fw()
{
    return *fake_firmware::current;
}


std::vector<uint8_t *> free_arenas;

uint8_t *take_arena()
{
    if (!free_arenas.empty()) {
        uint8_t *arena = free_arenas.back();
        free_arenas.pop_back();
        return arena;
    }
    // The extra arena_alignment bytes leave room to round the start up: a mapping at 0x10001000
    // gives an arena at 0x10200000, and arena_bytes still fit behind it.
    size_t size = fake_firmware::arena_bytes + arena_alignment;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        perror("fake firmware: mmap of the arena");
        abort();
    }
    auto base = (reinterpret_cast<uintptr_t>(p) + arena_alignment - 1) & ~uintptr_t(arena_alignment - 1);
    auto *arena = reinterpret_cast<uint8_t *>(base);
    ASAN_POISON_MEMORY_REGION(arena, fake_firmware::arena_bytes);
    return arena;
}

// Types a caller may ask for: those below max_memory_type except conventional and persistent
// memory, and those from 0x70000000 up. The range between is refused.
bool valid_type(uint32_t type)
{
    return type != EfiConventionalMemory && type != EfiPersistentMemory &&
           (type < max_memory_type || type >= 0x70000000);
}

}  // namespace

// The map and the arena behind it. The pieces say what GetMemoryMap reports, while exposed follows
// what AddressSanitizer lets the stub touch; retype() changes only the first and set_exposed()
// only the second, so a caller that hands out or takes back pages has to do both.
struct fake_firmware::memory_state {
    struct piece {
        region r;
        unsigned origin;  // the laid-out region it comes from
        uint64_t end() const { return r.start + r.pages * page_bytes; }
    };
    uint8_t *arena = take_arena();
    std::vector<piece> pieces;
    // Starts as all zeros, meaning poisoned, which is true of an arena from take_arena() whether
    // it is new or used before.
    std::vector<uint8_t> exposed = std::vector<uint8_t>(arena_bytes / page_bytes);  // per arena page
    unsigned next_origin = 0;
    bool above_4g = false;

    ~memory_state()
    {
        // Has to come before the arena goes back on the list: the next owner starts with a fresh
        // exposed array and would take pages left open here for poisoned ones.
        cover(address_of(arena), arena_bytes);
        free_arenas.push_back(arena);
    }

    // Marks the arena's pages in [start, start + bytes) usable or not.
    void set_exposed(uint64_t start, uint64_t bytes, bool usable)
    {
        // Clips the range to the arena, so that regions elsewhere, such as addresses above 4 GiB,
        // pass through without any poisoning call on memory that isn't the arena's.
        uint64_t lo = std::max(start, address_of(arena));
        uint64_t hi = std::min(start + bytes, address_of(arena) + arena_bytes);
        for (uint64_t a = lo; a < hi; a += page_bytes) {
            size_t page = (a - address_of(arena)) / page_bytes;
            if (exposed[page] == usable)
                continue;
            exposed[page] = usable;
            auto *p = reinterpret_cast<void *>(static_cast<uintptr_t>(a));
            if (usable)
                ASAN_UNPOISON_MEMORY_REGION(p, page_bytes);
            else
                ASAN_POISON_MEMORY_REGION(p, page_bytes);
        }
    }
    void expose(uint64_t start, uint64_t bytes) { set_exposed(start, bytes, true); }
    void cover(uint64_t start, uint64_t bytes) { set_exposed(start, bytes, false); }

    bool backed(uint64_t start, uint64_t bytes) const
    {
        return start >= address_of(arena) && start + bytes <= address_of(arena) + arena_bytes;
    }

    // Compares each piece only with the one before it in the list, so pieces that touch in address
    // but stand apart in the list stay separate. The origin test keeps two regions apart that a
    // test laid out side by side with the same type.
    void join()
    {
        std::vector<piece> joined;
        for (auto &p : pieces) {
            if (!joined.empty()) {
                piece &last = joined.back();
                if (last.origin == p.origin && last.r.type == p.r.type && last.r.attribute == p.r.attribute &&
                    last.end() == p.r.start) {
                    last.r.pages += p.r.pages;
                    continue;
                }
            }
            joined.push_back(p);
        }
        pieces = std::move(joined);
    }

    // Gives [start, start + pages) of a region of type from its piece the
    // type to; with origin set, the part becomes a piece of its own that
    // never joins another.
    bool retype(uint64_t start, uint64_t pages, uint32_t from, uint32_t to, int origin = -1)
    {
        uint64_t end = start + pages * page_bytes;
        for (size_t i = 0; i < pieces.size(); i++) {
            // A copy, because the erase and insert below would leave a reference into the vector
            // dangling.
            piece p = pieces[i];
            // The range has to lie within one piece of the expected type. If it spans two pieces
            // or has another type, the loop runs out and false is returned with the map untouched.
            if (p.r.type != from || start < p.r.start || end > p.end())
                continue;
            // Up to three parts replace the piece. Retyping 2 pages at 0x104000 in a 10-page piece
            // at 0x100000 leaves 4 pages at 0x100000, the 2 retyped ones, and 4 at 0x106000. Only
            // the leading part keeps virtual_start, as only it still begins where the piece did.
            std::vector<piece> parts;
            if (start > p.r.start)
                parts.push_back({{p.r.type, p.r.start, (start - p.r.start) / page_bytes, p.r.attribute,
                                  p.r.virtual_start}, p.origin});
            parts.push_back({{to, start, pages, p.r.attribute, 0},
                             origin < 0 ? p.origin : static_cast<unsigned>(origin)});
            if (end < p.end())
                parts.push_back({{p.r.type, end, (p.end() - end) / page_bytes, p.r.attribute, 0}, p.origin});
            pieces.erase(pieces.begin() + i);
            pieces.insert(pieces.begin() + i, parts.begin(), parts.end());
            join();
            return true;
        }
        return false;
    }

    // The highest page-aligned place for bytes in conventional memory that
    // ends at or below limit; 0 when there is none.
    uint64_t top_down(uint64_t bytes, uint64_t limit) const
    {
        uint64_t best = 0;
        bool found = false;
        for (auto &p : pieces) {
            if (p.r.type != EfiConventionalMemory)
                continue;
            // For a piece from 0x100000 to 0x110000, a limit of 0x10C000 and 0x3000 bytes, the
            // place is 0x109000. The result is page-aligned only because pieces, limit and bytes
            // are.
            uint64_t top = std::min(p.end(), limit);
            // The first test has to come first: with the limit below the piece, the unsigned
            // subtraction would wrap to a huge size and seem to fit.
            if (top < p.r.start || top - p.r.start < bytes)
                continue;
            if (!found || top - bytes > best) {
                best = top - bytes;
                found = true;
            }
        }
        return found ? best : 0;
    }
};

// Defined here because memory_state is complete only in this file, and delete needs the complete
// type to run its destructor.
void fake_firmware::memory_deleter::operator()(memory_state *m) const
{
    delete m;
}

// Builds the memory on first use. Until a test calls lay_out(), the map is the whole arena as one
// conventional region of origin 0.
fake_firmware::memory_state &fake_firmware::mem()
{
    if (!memory) {
        memory.reset(new memory_state);
        memory->pieces.push_back({{EfiConventionalMemory, address_of(memory->arena), arena_bytes / page_bytes}, 0});
        memory->next_origin = 1;
    }
    return *memory;
}

uint32_t fake_firmware::arena_base()
{
    return static_cast<uint32_t>(address_of(mem().arena));
}

void fake_firmware::lay_out(const std::vector<region> &regions)
{
    memory_state &m = mem();
    bool pool_pages = std::any_of(pool.begin(), pool.end(), [](auto &b) { return b.second.page_count; });
    // Allocations on record refer to addresses in the present map, so a new layout is refused
    // while there are any, and the old map stays.
    if (!pages.empty() || pool_pages) {
        faults.push_back("lay_out after pages were allocated");
        return;
    }
    m.cover(address_of(m.arena), arena_bytes);
    m.pieces.clear();
    std::vector<region> sorted;
    for (auto &r : regions) {
        uint64_t bytes = r.pages * page_bytes;
        std::string what = "lay_out: the region at " + hex_text(r.start) + " of " + std::to_string(r.pages) + " pages";
        // The last test catches a region that runs past the top of the 64-bit address space. A bad
        // region is reported and left out; the others are still laid out.
        if (!r.pages || r.start % page_bytes || r.start + bytes < r.start) {
            faults.push_back(what + " is empty or not page-aligned");
            continue;
        }
        // The stub can be given such memory and would write to it, so it needs the arena behind
        // it. Other types may lie anywhere, and so may conventional memory from 4 GiB up.
        if (r.type == EfiConventionalMemory && !m.backed(r.start, bytes) && r.start < four_gib) {
            faults.push_back(what + " is conventional memory outside the arena and below 4 GiB");
            continue;
        }
        m.pieces.push_back({r, m.next_origin++});
        sorted.push_back(r);
        // The stub may read the firmware's own regions at once, whereas conventional memory stays
        // poisoned until AllocatePages gives it out.
        if (r.type != EfiConventionalMemory)
            m.expose(r.start, bytes);
    }
    // Sorts a copy, since the map has to keep the test's order. Regions that merely touch pass;
    // overlapping ones are reported but stay in the map.
    std::sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.start < b.start; });
    for (size_t i = 1; i < sorted.size(); i++)
        if (sorted[i - 1].start + sorted[i - 1].pages * page_bytes > sorted[i].start)
            faults.push_back("lay_out: the regions at " + hex_text(sorted[i - 1].start) + " and " +
                             hex_text(sorted[i].start) + " overlap");
    map_changed();
}

std::vector<fake_firmware::region> fake_firmware::memory_map()
{
    std::vector<region> map;
    for (auto &p : mem().pieces)
        map.push_back(p.r);
    return map;
}

void fake_firmware::hand_out_addresses_above_4g(uint64_t bytes)
{
    memory_state &m = mem();
    // These addresses have no host memory behind them. The flag lifts the limit for AllocatePages
    // only; pool pages and grow_map() still stay below 4 GiB.
    m.pieces.push_back({{EfiConventionalMemory, four_gib, bytes / page_bytes}, m.next_origin++});
    m.above_4g = true;
    map_changed();
}

void fake_firmware::grow_map(unsigned descriptors)
{
    memory_state &m = mem();
    // Each page gets an origin of its own, so neighbouring pages don't join: three descriptors out
    // of one free region of 100 pages leave 97 free pages and three pieces of one page.
    for (unsigned i = 0; i < descriptors; i++) {
        uint64_t at = m.top_down(page_bytes, four_gib);
        if (!at || !m.retype(at, 1, EfiConventionalMemory, EfiBootServicesData, static_cast<int>(m.next_origin++))) {
            faults.push_back("grow_map: no conventional memory left to take");
            return;
        }
        // Recorded as not the stub's, so that a FreePages of it is reported as freeing the
        // firmware's own pages.
        pages[at] = {1, EfiBootServicesData, false};
    }
    map_changed();
}

void *fake_firmware::firmware_pool(size_t size, EFI_MEMORY_TYPE type)
{
    // At least one byte, so that an empty buffer too has an address of its own to serve as its key
    // in pool.
    void *p = malloc(size ? size : 1);
    pool[p] = {size, type, false};
    return p;
}

void *fake_firmware::pool_for_stub(size_t size, EFI_MEMORY_TYPE type)
{
    void *p = firmware_pool(size, type);
    pool[p].by_stub = true;
    return p;
}

// Args: Type, MemoryType, Pages, *Memory as given.
EFI_STATUS fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS *memory)
{
    fake_firmware &f = fw();
    fake_call call = f.enter("AllocatePages", {type, memory_type, pages, memory ? *memory : 0});
    if (call.failed())
        return call.status();
    if (!memory || type > AllocateAddress || !valid_type(memory_type))
        return call.finish(EFI_INVALID_PARAMETER);
    fake_firmware::memory_state &m = f.mem();
    uint64_t bytes = static_cast<uint64_t>(pages) * page_bytes;
    uint64_t at;
    if (type == AllocateAddress) {
        at = *memory;
        // The exact pages have to be free within a single conventional piece; retype() both checks
        // this and takes them.
        if (!pages || at % page_bytes || !m.retype(at, pages, EfiConventionalMemory, memory_type))
            return call.finish(EFI_NOT_FOUND);
    } else {
        // Like EDK2 on 32-bit ARM, nothing at or above 4 GiB unless the test
        // asked for it.
        uint64_t limit = m.above_4g ? no_limit : four_gib;
        // *memory is the last address allowed, hence the + 1: 0x7FFFFFFF gives a limit of
        // 0x80000000, while 0x7FFFF800 rounds down to 0x7FFFF000. The test against no_limit keeps
        // the + 1 from wrapping to 0.
        if (type == AllocateMaxAddress && *memory < no_limit)
            limit = std::min(limit, (*memory + 1) & no_limit);
        at = pages ? m.top_down(bytes, limit) : 0;
        if (!at || !m.retype(at, pages, EfiConventionalMemory, memory_type))
            return call.finish(EFI_OUT_OF_RESOURCES);
    }
    f.pages[at] = {pages, memory_type, true};
    m.expose(at, bytes);
    f.map_changed();
    *memory = at;
    return call.finish(EFI_SUCCESS);
}

// Args: Memory, Pages.
EFI_STATUS fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    fake_firmware &f = fw();
    fake_call call = f.enter("FreePages", {memory, pages});
    if (call.failed())
        return call.status();
    uint64_t bytes = static_cast<uint64_t>(pages) * page_bytes;
    std::string what = "FreePages(" + hex_text(memory) + ", " + std::to_string(pages) + ")";
    if (memory % page_bytes || !pages)
        return call.finish(EFI_INVALID_PARAMETER);

    // The allocation that holds the pages: exactly these, or with
    // partial_frees any that contains them.
    auto it = f.pages.upper_bound(memory);
    // upper_bound() finds the first allocation that starts after memory, so the one before it is
    // the only one that can contain the pages. At begin() there is none.
    if (it == f.pages.begin()) {
        it = f.pages.end();
    } else {
        --it;
        uint64_t end = it->first + it->second.pages * page_bytes;
        bool exact = it->first == memory && it->second.pages == pages;
        if (!exact && !(f.partial_frees && memory + bytes <= end))
            it = f.pages.end();
    }
    if (it == f.pages.end()) {
        f.faults.push_back(what + ": AllocatePages gave no such pages, or they were given back already");
        return call.finish(EFI_NOT_FOUND);
    }
    // Only reported: the pages are still given back below.
    if (!it->second.by_stub)
        f.faults.push_back(what + ": these are the firmware's own pages");

    // Copied because the erase destroys the record, while the pieces left over on either side need
    // its type and flags.
    fake_firmware::page_allocation whole = it->second;
    uint64_t start = it->first, end = start + whole.pages * page_bytes;
    f.mem().retype(memory, pages, whole.type, EfiConventionalMemory);
    f.pages.erase(it);
    // With partial_frees, what remains is recorded again: freeing 2 pages at 0x202000 out of 8 at
    // 0x200000 leaves 2 pages at 0x200000 and 4 at 0x204000.
    if (start < memory)
        f.pages[start] = {(memory - start) / page_bytes, whole.type, whole.by_stub, whole.kept};
    if (memory + bytes < end)
        f.pages[memory + bytes] = {(end - memory - bytes) / page_bytes, whole.type, whole.by_stub, whole.kept};
    // Poisons the pages again, so that AddressSanitizer catches a stub that still uses them.
    f.mem().cover(memory, bytes);
    f.map_changed();
    return call.finish(EFI_SUCCESS);
}

// Args: *MemoryMapSize as given.
EFI_STATUS fake_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                               UINT32 *version)
{
    fake_firmware &f = fw();
    fake_call call = f.enter("GetMemoryMap", {size ? *size : 0});
    if (call.failed())
        return call.status();
    if (!size)
        return call.finish(EFI_INVALID_PARAMETER);
    auto &pieces = f.mem().pieces;
    UINTN stride = f.descriptor_size;
    UINTN needed = static_cast<UINTN>(pieces.size() * stride);
    if (descriptor_size)
        *descriptor_size = stride;
    if (version)
        *version = f.descriptor_version;
    // The stride and version are already filled in by now, so a first call with size 0 tells the
    // caller all it needs to allocate a buffer. The size is exact for the map as it stands; an
    // allocation that splits a region adds descriptors to it.
    if (*size < needed) {
        *size = needed;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (!map && needed)
        return call.finish(EFI_INVALID_PARAMETER);
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (auto &p : pieces) {
        EFI_MEMORY_DESCRIPTOR d = {p.r.type, p.r.start, p.r.virtual_start, p.r.pages, p.r.attribute};
        // The stride may exceed the structure. With a stride of 48 and a 40-byte descriptor the
        // last 8 bytes stay 0xEE, so a caller that steps by the structure's size reads garbage
        // instead of plausible zeros.
        memset(out, 0xEE, stride);
        memcpy(out, &d, std::min<size_t>(stride, sizeof d));
        out += stride;
    }
    *size = needed;
    if (key)
        *key = f.map_key;
    return call.finish(EFI_SUCCESS);
}

// Args: PoolType, Size.
EFI_STATUS fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    fake_firmware &f = fw();
    fake_call call = f.enter("AllocatePool", {type, size});
    if (call.failed())
        return call.status();
    if (!buffer || !valid_type(type))
        return call.finish(EFI_INVALID_PARAMETER);
    fake_firmware::pool_buffer record = {size, type};
    if (f.pool_takes_pages) {
        fake_firmware::memory_state &m = f.mem();
        // One page more than the whole pages in size: 100 bytes take 1 page, 4096 take 2. The
        // pages only change the map; the buffer itself comes from malloc, and they stay poisoned.
        uint64_t pages = size / page_bytes + 1;
        uint64_t at = m.top_down(pages * page_bytes, four_gib);
        if (!at || !m.retype(at, pages, EfiConventionalMemory, type))
            return call.finish(EFI_OUT_OF_RESOURCES);
        record.page_address = at;
        record.page_count = pages;
    }
    void *p = malloc(size ? size : 1);  // exact, so that ASan sees the first byte past it
    if (!p)
        return call.finish(EFI_OUT_OF_RESOURCES);
    memset(p, f.pool_fill, size);
    f.pool[p] = record;
    f.map_changed();
    *buffer = p;
    return call.finish(EFI_SUCCESS);
}

// Looks the pointer up before touching it, so that a foreign or already freed one gives false
// instead of reaching free(). The pages a buffer took go back to the map while its record still
// exists.
bool fake_firmware::free_pool_buffer(void *buffer)
{
    auto it = pool.find(buffer);
    if (it == pool.end())
        return false;
    if (it->second.page_count)
        mem().retype(it->second.page_address, it->second.page_count, it->second.type, EfiConventionalMemory);
    pool.erase(it);
    free(buffer);
    map_changed();
    return true;
}

// Args: Buffer.
EFI_STATUS fake_free_pool(void *buffer)
{
    fake_firmware &f = fw();
    fake_call call = f.enter("FreePool", {address_of(buffer)});
    if (call.failed())
        return call.status();
    // Compares only with the start of the buffer, and only reports: the buffer is freed all the
    // same.
    for (auto &t : f.config_tables)
        if (t.VendorTable == buffer)
            f.faults.push_back("FreePool of " + hex_text(address_of(buffer)) + ", which the configuration table " +
                               guid_name(t.VendorGuid) + " still points at");
    if (!f.free_pool_buffer(buffer)) {
        f.faults.push_back("FreePool of " + hex_text(address_of(buffer)) +
                           ", which the pool did not give or has back already");
        return call.finish(EFI_INVALID_PARAMETER);
    }
    return call.finish(EFI_SUCCESS);
}
