// The stub's global data, from its one list (stub/data_objects.h): one member
// per object that the stub may write, named after it, with its value at load
// as the default. Saved and put back, so that every test and every fuzz input
// starts from the values at load; as a record of expected values, written
// with designated initializers ({.log_level = 4}, in the list's order).
#ifndef TOVRA_TESTS_HOST_STUB_GLOBALS_H
#define TOVRA_TESTS_HOST_STUB_GLOBALS_H

#include <ostream>
#include <type_traits>

#include "stub/data.h"

inline bool operator==(const graphics_options &a, const graphics_options &b)
{
    return a.kind == b.kind && a.width == b.width && a.height == b.height && a.pixel_format == b.pixel_format &&
           a.depth == b.depth;
}

inline std::ostream &operator<<(std::ostream &out, const graphics_options &g)
{
    return out << "{kind " << g.kind << ", width " << g.width << ", height " << g.height << ", pixel_format "
               << g.pixel_format << ", depth " << +g.depth << "}";
}

#define STUB_ZEROS {}
#define STUB_GUID(...)

struct stub_globals {
#define STUB_OBJECT(name, place, size, type, value) type name = value;
#include "stub/data_objects.h"
#undef STUB_OBJECT

    bool operator==(const stub_globals &) const = default;

    // The globals as they stand.
    static stub_globals now()
    {
        stub_globals s;
#define STUB_OBJECT(name, place, size, type, value) s.name = ::name;
#include "stub/data_objects.h"
#undef STUB_OBJECT
        return s;
    }

    // The same but for firmware_system_table, at its value at load: a fake
    // firmware points it at itself.
    static stub_globals now_but_system_table()
    {
        stub_globals s = now();
        s.firmware_system_table = stub_globals().firmware_system_table;
        return s;
    }

    void restore() const
    {
#define STUB_OBJECT(name, place, size, type, value) ::name = name;
#include "stub/data_objects.h"
#undef STUB_OBJECT
    }
};

template <typename T>
void print_global(std::ostream &out, const char *name, const T &value)
{
    out << name << " ";
    if constexpr (std::is_integral_v<T>)
        out << +value;  // bytes as numbers
    else
        out << value;
}

inline std::ostream &operator<<(std::ostream &out, const stub_globals &s)
{
    const char *separator = "{";
#define STUB_OBJECT(name, place, size, type, value) \
    out << separator;                               \
    print_global(out, #name, s.name);               \
    separator = ", ";
#include "stub/data_objects.h"
#undef STUB_OBJECT
    return out << "}";
}

#undef STUB_GUID
#undef STUB_ZEROS

#endif
