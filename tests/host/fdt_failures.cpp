/*
 * Puts a logging and failing layer between the stub and libfdt: each __wrap_ function hands its
 * name, its __real_ function and its arguments to one template. That template counts and logs an
 * outermost call in fdt_calls, then returns the chosen error or runs the real function. The counts
 * go on from test to test until reset() or fail() clears them.
 */
#include "tests/host/fdt_failures.h"

#include "decompress/libfdt_cxx.h"

fdt_failures fdt_calls;

namespace {

unsigned depth;  // of wrapped calls in progress: the library's own inside them

template <typename Real, typename... Args>
int wrapped(const char *name, Real real, Args... args)
{
    if (depth == 0) {
        // n is the count before this call, so the first call is number 0. A failed call returns
        // before the real function runs and leaves the tree untouched.
        unsigned n = fdt_calls.counts[name]++;
        fdt_calls.calls.push_back(name);
        if (fdt_calls.function == name && fdt_calls.call == n)
            return fdt_calls.error;
    }
    depth++;
    int result = real(args...);
    depth--;
    return result;
}

}  // namespace

#define WRAP(name, params, args)                                  \
    int __real_##name params;                                     \
    int __wrap_##name params { return wrapped(#name, __real_##name, args); }
// Carries an argument list with commas through WRAP as one macro argument.
#define ARGS(...) __VA_ARGS__

extern "C" {
WRAP(fdt_check_header, (const void *fdt), ARGS(fdt))
WRAP(fdt_open_into, (const void *fdt, void *buf, int size), ARGS(fdt, buf, size))
WRAP(fdt_create_empty_tree, (void *buf, int size), ARGS(buf, size))
WRAP(fdt_path_offset, (const void *fdt, const char *path), ARGS(fdt, path))
WRAP(fdt_subnode_offset, (const void *fdt, int parent, const char *name), ARGS(fdt, parent, name))
WRAP(fdt_add_subnode, (void *fdt, int parent, const char *name), ARGS(fdt, parent, name))
WRAP(fdt_num_mem_rsv, (const void *fdt), ARGS(fdt))
WRAP(fdt_del_mem_rsv, (void *fdt, int n), ARGS(fdt, n))
WRAP(fdt_setprop, (void *fdt, int node, const char *name, const void *value, int length),
     ARGS(fdt, node, name, value, length))
WRAP(fdt_setprop_inplace, (void *fdt, int node, const char *name, const void *value, int length),
     ARGS(fdt, node, name, value, length))
WRAP(fdt_pack, (void *fdt), ARGS(fdt))
}
