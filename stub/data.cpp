// The stub's global data with its values at load, from its one list. Each
// object has a section of its own, which the linker script puts at the
// object's place in .data.
#include "stub/data.h"

#define STUB_SECTION(name) __attribute__((section(".data.stub." #name))) name
#define STUB_ZEROS {}

namespace {
template <typename... Bytes>
constexpr unsigned count(Bytes...)
{
    return sizeof...(Bytes);
}
}  // namespace

extern "C" {
#define STUB_OBJECT(name, place, size, type, value) \
    type STUB_SECTION(name) = value;                \
    static_assert(sizeof(name) == (size), "the size of " #name " in the list");
#define STUB_GUID(name, place, data1, data2, data3, ...)                    \
    const EFI_GUID STUB_SECTION(name) = {data1, data2, data3, {__VA_ARGS__}}; \
    static_assert(count(__VA_ARGS__) == 8, "the last eight bytes of " #name);
#include "stub/data_objects.h"
#undef STUB_OBJECT
#undef STUB_GUID
}
