// The processor checks and the processor-state table, with the registers set
// by the test.
#include <string>

#include "stub/cpu.h"
#include "stub/data.h"
#include "tests/host/fake_cpu.h"
#include "tests/host/stub_test.h"

namespace {

using testing::IsEmpty;

// The low five bits of the CPSR hold the mode: 0x13 is SVC, 0x1a HYP and 0x1f System. The upper
// bits are the same in all three, so only the mode can make the results differ.
constexpr uint32_t svc = 0x600001d3, hyp = 0x600001da, sys = 0x600001df;

using cpu_check = stub_test;

// Finds the record by its GUID in the firmware's table list, the way the kernel would. The result
// is null while no such table is installed, which the failure tests rely on.
cpu_state_record *installed(const fake_firmware &fw)
{
    return static_cast<cpu_state_record *>(fw.table(cpu_state_table_guid));
}

TEST_F(cpu_check, TheModeLineAndTheEntryWords)
{
    // SCTLR and HSCTLR differ in each row, also in bit 0, the MMU enable bit, so reading the wrong
    // one spoils both the line and the control word. In the first row SCTLR 0x00c50078 has the bit
    // clear and HSCTLR 0x30c5187d has it set; HYP mode must go by the second.
    const struct {
        const char *what;
        uint32_t cpsr, sctlr, hsctlr;
        const char16_t *line;
        uint32_t control;
    } cases[] = {
        {"HYP with the HYP MMU on", hyp, 0x00c50078, 0x30c5187d, u"EFI stub: Entering in HYP mode with MMU enabled\r\n",
         0x30c5187d},
        {"HYP with the HYP MMU off", hyp, 0x00c5187d, 0x30c50878, u"EFI stub: Entering in HYP mode with MMU disabled\r\n",
         0x30c50878},
        {"SVC with the MMU off", svc, 0x00c50078, 0x30c5187d, u"EFI stub: Entering in SVC mode with MMU disabled\r\n",
         0x00c50078},
        {"SVC with the MMU on", svc, 0x00c5187d, 0x30c50878, u"EFI stub: Entering in SVC mode with MMU enabled\r\n",
         0x00c5187d},
        {"System mode is named SVC", sys, 0x00c5187d, 0x30c50878,
         u"EFI stub: Entering in SVC mode with MMU enabled\r\n", 0x00c5187d},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        fake_cpu.cpsr = c.cpsr;
        fake_cpu.sctlr = c.sctlr;
        fake_cpu.hsctlr = c.hsctlr;
        ASSERT_EQ(check_cpu_and_install_state_table(), EFI_SUCCESS) << c.what;
        EXPECT_EQ(fw.output(), c.line) << c.what;
        cpu_state_record *record = installed(fw);
        ASSERT_NE(record, nullptr) << c.what;
        // record_exit_cpu_state() takes no argument and may not call the firmware, so the stub has
        // to keep the record's address itself.
        EXPECT_EQ(record, reinterpret_cast<cpu_state_record *>(cpu_state_record_ptr)) << c.what;
        EXPECT_EQ(record->entry_cpsr, c.cpsr) << c.what;
        EXPECT_EQ(record->entry_control, c.control) << c.what;
        // This must hold before the lookups below, since at() throws for an unknown address. The
        // 16 bytes are four 32-bit words, the CPSR and the control register at entry and again at
        // exit.
        ASSERT_EQ(fw.pool.count(record), 1u) << c.what;
        EXPECT_EQ(fw.pool.at(record).size, 16u) << c.what;
        EXPECT_EQ(fw.pool.at(record).type, EfiLoaderData) << c.what;
        // After a success the record belongs to the kernel; unless it is declared kept, leaks()
        // would report it.
        fw.keep(record);
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.what;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.what << ": HSCTLR only in HYP mode";
    }
}

TEST_F(cpu_check, OnlyTheLongDescriptorFormatWillDo)
{
    for (uint32_t vmsa = 0; vmsa < 16; vmsa++) {
        fake_firmware fw;
        // Only the low four bits vary, and 5 to 7 pass: 0x10201105 is accepted, 0x10201104
        // refused. The other bits are not zero, so a check that forgot to mask them would fail
        // here.
        fake_cpu.id_mmfr0 = 0x10201100 | vmsa;
        bool lpae = vmsa >= 5 && vmsa <= 7;
        EXPECT_EQ(check_cpu_and_install_state_table(), lpae ? EFI_SUCCESS : EFI_UNSUPPORTED) << vmsa;
        // The mode line is printed before the verdict, so a refused processor shows it too.
        std::u16string lines = u"EFI stub: Entering in SVC mode with MMU enabled\r\n";
        if (!lpae)
            lines += u"EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";
        EXPECT_EQ(fw.output(), lines) << vmsa;
        // Nothing is declared kept after a refusal, so the record has to be freed by the stub
        // itself.
        if (lpae)
            fw.keep(installed(fw));
        else
            EXPECT_EQ(installed(fw), nullptr) << vmsa;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << vmsa << ": the record is freed";
        EXPECT_THAT(fw.faults, IsEmpty()) << vmsa << ": the table goes before its record";
    }
}

TEST_F(cpu_check, FailingServices)
{
    const struct {
        const char *service;
        const char16_t *line;
        // The calls in their exact order, without the console's. A failed allocation leaves
        // nothing to free; a failed installation must be followed by FreePool.
        std::vector<std::string> services;
    } cases[] = {
        {"AllocatePool", u"EFI stub: ERROR: allocate_pool() failed\r\n", {"AllocatePool"}},
        {"InstallConfigurationTable", u"EFI stub: ERROR: install_configuration_table() failed\r\n",
         {"AllocatePool", "InstallConfigurationTable", "FreePool"}},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        fw.fail(c.service, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(check_cpu_and_install_state_table(), EFI_OUT_OF_RESOURCES) << c.service;
        EXPECT_EQ(fw.output(), u"EFI stub: Entering in SVC mode with MMU enabled\r\n" + std::u16string(c.line))
            << c.service;
        EXPECT_EQ(fw.services(), c.services) << c.service;
        EXPECT_EQ(installed(fw), nullptr) << c.service;
        EXPECT_THAT(fw.leaks(), IsEmpty()) << c.service;
        EXPECT_THAT(fw.faults, IsEmpty()) << c.service;
    }
}

TEST_F(cpu_check, EveryFailureLeavesNothingTaken)
{
    for (uint32_t cpsr : {svc, hyp}) {
        expect_clean_failure_paths([cpsr](fake_firmware &fw, const injected_failure *) {
            fake_cpu.cpsr = cpsr;
            // The same steps run with and without an injected failure, and only a success leaves a
            // record to keep.
            if (check_cpu_and_install_state_table() == EFI_SUCCESS)
                fw.keep(installed(fw));
        });
    }
}

TEST_F(cpu_check, TheExitWordsFollowTheModeAfterTheExit)
{
    const struct {
        uint32_t entry_cpsr, exit_cpsr;
        uint32_t exit_control;
    } cases[] = {
        {hyp, hyp, 0x30c5187d},
        {svc, sys, 0x00c50078},
        {hyp, svc, 0x00c50078},
    };
    for (auto &c : cases) {
        fake_firmware fw;
        // The control registers here and those set for the exit are four different values, so each
        // recorded word shows which register was read and when. For HYP at entry and SVC at exit
        // they are 0x30c50878 and 0x00c50078.
        fake_cpu = {c.entry_cpsr, 0x00c5187d, 0x30c50878, 0x5};
        ASSERT_EQ(check_cpu_and_install_state_table(), EFI_SUCCESS);
        cpu_state_record *record = installed(fw);
        uint32_t entry_control = record->entry_control;
        fake_cpu = {c.exit_cpsr, 0x00c50078, 0x30c5187d, 0x5};
        // Drops the calls of the installation, so that the check below sees only those of
        // record_exit_cpu_state(). Boot services are gone after the exit, hence none is allowed.
        fw.calls.clear();
        record_exit_cpu_state();
        EXPECT_THAT(fw.calls, IsEmpty());
        EXPECT_EQ(record->entry_cpsr, c.entry_cpsr);
        EXPECT_EQ(record->entry_control, entry_control);
        EXPECT_EQ(record->exit_cpsr, c.exit_cpsr);
        EXPECT_EQ(record->exit_control, c.exit_control);
        fw.keep(record);
        EXPECT_THAT(fw.leaks(), IsEmpty());
        EXPECT_THAT(fw.faults, IsEmpty());
    }
}

}  // namespace
