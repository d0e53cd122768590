// Failures of libfdt on demand, for the stub's host tests: the functions of
// FDT_WRAPPED (tests/host/CMakeLists.txt) are wrapped at link time, so that
// every call of them from outside the library is logged and call k of a
// function can be made to return an error instead. Calls that the library
// makes from inside a wrapped call are neither logged nor failed.
#ifndef TOVRA_TESTS_HOST_FDT_FAILURES_H
#define TOVRA_TESTS_HOST_FDT_FAILURES_H

#include <map>
#include <string>
#include <vector>

struct fdt_failures {
    std::vector<std::string> calls;  // function names, in order
    std::map<std::string, unsigned> counts;
    std::string function;            // to fail; empty for none
    unsigned call = 0;
    int error = 0;

    // Forgets the log and the failure.
    void reset() { *this = {}; }
    // Makes call number call (from 0, counted from now) of function return
    // error (a negative libfdt error code).
    void fail(const std::string &name, unsigned number, int code)
    {
        counts.clear();
        calls.clear();
        function = name;
        call = number;
        error = code;
    }
};

extern fdt_failures fdt_calls;

#endif
