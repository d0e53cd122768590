// The Secure Boot state from the firmware's variables.
#include <string>
#include <vector>

#include "stub/secure_boot.h"
#include "tests/host/stub_test.h"

namespace {

// The two sets differ only in the non-volatile bit. The shim cases turn on it: the same value 1
// disables Secure Boot without the bit and is ignored with it.
constexpr uint32_t boot_and_runtime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t non_volatile = EFI_VARIABLE_NON_VOLATILE | boot_and_runtime;

// A variable as the firmware holds it: absent, with data and attributes, or
// one whose read fails.
struct variable {
    // The enumerators belong to the struct, so the constants named absent and unreadable below can
    // exist beside them. A default-made variable is absent.
    enum { absent, present, unreadable } state = absent;
    std::vector<uint8_t> data;
    uint32_t attributes = boot_and_runtime;
};

const variable absent = {};
const variable unreadable = {variable::unreadable};

// Volatile unless the caller says otherwise, so only the case about shim's non-volatile variable
// has to name its attributes.
variable value(std::vector<uint8_t> data, uint32_t attributes = boot_and_runtime)
{
    return {variable::present, std::move(data), attributes};
}

const std::u16string error_line = u"EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const std::u16string enabled_line = u"EFI stub: UEFI Secure Boot is enabled.\r\n";

TEST(secure_boot, StateFromEachVariableCombination)
{
    // The spelling in which the fake firmware records a read, variable name and then vendor, so
    // that the lists can be compared with call.detail.
    const std::string SB = "SecureBoot EFI_GLOBAL_VARIABLE", SM = "SetupMode EFI_GLOBAL_VARIABLE",
                      MOK = "MokSBStateRT shim_variable_guid";
    // Reading stops once the answer is settled. A missing SecureBoot means disabled, but one that
    // cannot be read, or is longer than a byte, leaves the state undetermined. A SecureBoot of 0
    // or a SetupMode of exactly 1 means disabled after two reads; a SetupMode that is missing,
    // unreadable or 2 does not. Shim's variable disables only as a single volatile byte of 1.
    const struct {
        const char *what;
        variable secure_boot, setup_mode, mok_state;
        uint32_t state;
        std::vector<std::string> read;  // the variables read, in order
    } cases[] = {
        {"no SecureBoot", absent, value({1}), value({1}), secure_boot_disabled, {SB}},
        {"a two-byte SecureBoot", value({1, 0}), value({0}), absent, secure_boot_undetermined, {SB}},
        {"SecureBoot unreadable", unreadable, value({0}), absent, secure_boot_undetermined, {SB}},
        {"SecureBoot 0, SetupMode 0", value({0}), value({0}), value({1}), secure_boot_disabled, {SB, SM}},
        {"SecureBoot 0, SetupMode 1", value({0}), value({1}), absent, secure_boot_disabled, {SB, SM}},
        {"SecureBoot 0, no SetupMode", value({0}), absent, absent, secure_boot_disabled, {SB, SM}},
        {"SecureBoot 1, SetupMode 1", value({1}), value({1}), value({0}), secure_boot_disabled, {SB, SM}},
        {"shim's volatile 1", value({1}), value({0}), value({1}), secure_boot_disabled, {SB, SM, MOK}},
        {"shim's non-volatile 1", value({1}), value({0}), value({1}, non_volatile), secure_boot_enabled, {SB, SM, MOK}},
        {"shim's volatile 0", value({1}), value({0}), value({0}), secure_boot_enabled, {SB, SM, MOK}},
        {"shim's volatile 2", value({1}), value({0}), value({2}), secure_boot_enabled, {SB, SM, MOK}},
        {"shim's two-byte 1", value({1}), value({0}), value({1, 0}), secure_boot_enabled, {SB, SM, MOK}},
        {"shim's unreadable", value({1}), value({0}), unreadable, secure_boot_enabled, {SB, SM, MOK}},
        {"SecureBoot 2, no SetupMode, no shim", value({2}), absent, absent, secure_boot_enabled, {SB, SM, MOK}},
        {"SetupMode 2", value({1}), value({2}), absent, secure_boot_enabled, {SB, SM, MOK}},
        {"a two-byte SetupMode", value({1}), value({1, 1}), absent, secure_boot_enabled, {SB, SM, MOK}},
        {"SetupMode unreadable", value({1}), unreadable, absent, secure_boot_enabled, {SB, SM, MOK}},
        {"SetupMode unreadable, shim's volatile 1", value({1}), unreadable, value({1}), secure_boot_disabled,
         {SB, SM, MOK}},
    };
    for (auto &c : cases) {
        for (int32_t level : {7, 4}) {  // the default, and "quiet"
            SCOPED_TRACE(std::string(c.what) + " at log level " + std::to_string(level));
            // log_level is a global that outlives this firmware, so it is saved here and restored
            // at the end of the turn.
            stub_globals saved = stub_globals::now();
            fake_firmware fw;
            log_level = level;
            const struct {
                const variable &v;
                const char16_t *name;
                const EFI_GUID &vendor;
            } variables[] = {
                {c.secure_boot, u"SecureBoot", EFI_GLOBAL_VARIABLE},
                {c.setup_mode, u"SetupMode", EFI_GLOBAL_VARIABLE},
                {c.mok_state, u"MokSBStateRT", shim_variable_guid},
            };
            for (unsigned i = 0; i < 3; i++) {
                if (variables[i].v.state == variable::present)
                    fw.set_variable(variables[i].name, variables[i].vendor, variables[i].v.attributes,
                                    variables[i].v.data);
                else if (variables[i].v.state == variable::unreadable)
                    fw.fail("GetVariable", EFI_DEVICE_ERROR, i);  // the variables are read in this order
            }

            EXPECT_EQ(secure_boot_state(), c.state);

            std::vector<std::string> read;
            for (auto &call : fw.calls_of("GetVariable")) {
                read.push_back(call.detail);
                // Only shim's variable is read with its attributes, since only there does volatile
                // or not decide the result.
                bool attributes = call.detail == MOK;
                EXPECT_THAT(call.args, testing::ElementsAre(1u, attributes)) << call << ": one byte";
            }
            EXPECT_EQ(read, c.read);
            // The error shows at both levels, the enabled line only above 6, so "quiet" hides it.
            // A disabled state prints nothing at either level.
            std::u16string line = c.state == secure_boot_undetermined ? error_line
                                  : c.state == secure_boot_enabled && level > 6 ? enabled_line
                                                                                : u"";
            EXPECT_EQ(fw.output(), line);
            EXPECT_THAT(fw.services(), testing::Each(std::string("GetVariable"))) << "nothing but reads";
            EXPECT_THAT(fw.leaks(), testing::IsEmpty());
            EXPECT_THAT(fw.faults, testing::IsEmpty());
            saved.restore();
        }
    }
}

}  // namespace
