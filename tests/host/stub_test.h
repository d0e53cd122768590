// The fixture of the stub's host tests: a fresh fake firmware, whose pool
// buffers and events must all be given back, and the stub's globals put back
// to what they were.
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

    stub_globals saved;
    fake_firmware fw;
};

#endif
