// The fixture of the stub's host tests: a fresh fake firmware, which must
// see no fault and get back everything the stub took (but what the test
// declared kept), and the stub's globals put back to what they were.
#ifndef TOVRA_TESTS_HOST_STUB_TEST_H
#define TOVRA_TESTS_HOST_STUB_TEST_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/fake_firmware.h"
#include "tests/host/stub_globals.h"

class stub_test : public testing::Test {
  protected:
    void TearDown() override
    {
        EXPECT_THAT(fw.leaks(), testing::IsEmpty());
        EXPECT_THAT(fw.faults, testing::IsEmpty());
        saved.restore();
    }

    stub_globals saved = stub_globals::now();
    fake_firmware fw;
};

// Walks every failure of scenario (walk_every_failure): each run is traced
// with the failure it injects, and each leak or fault of any run fails the
// test. Returns the number of calls that were made to fail.
inline unsigned expect_clean_failure_paths(
    const std::function<void(fake_firmware &fw, const injected_failure *failure)> &scenario,
    EFI_STATUS status = EFI_DEVICE_ERROR, const std::set<std::string> &skip = walk_skips)
{
    failure_walk walk = walk_every_failure(
        [&](fake_firmware &fw, const injected_failure *failure) {
            SCOPED_TRACE(failure ? "with " + failure->text() : std::string("without a failure"));
            scenario(fw, failure);
        },
        status, skip);
    for (auto &problem : walk.problems)
        ADD_FAILURE() << problem;
    return walk.calls;
}

#endif
