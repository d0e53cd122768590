// A QEMU TCG plugin that counts guest instructions exactly: every
// instruction adds one to a counter as it executes, whether its condition
// passes or not, and an instruction that raises an exception counts too.
//
//   -plugin libinsn_count.so,at=ADDR[,at=ADDR...] -d plugin [-D FILE]
//
// For each address given, the first time an instruction at that address
// executes, one line "at ADDR COUNT" goes to QEMU's log: COUNT is the number
// of instructions executed before it since the machine started. The
// difference of two such counts is what ran from one address to the other.
// Addresses are virtual, as the processor fetches them. One vCPU.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

enum { max_marks = 64 };

struct mark {
    uint64_t address;
    int reached;
};

static uint64_t executed;
static struct mark marks[max_marks];
static int mark_count;

static void reached(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    struct mark *m = userdata;
    if (m->reached)
        return;
    m->reached = 1;
    char line[64];
    snprintf(line, sizeof line, "at 0x%" PRIx64 " %" PRIu64 "\n", m->address, executed);
    qemu_plugin_outs(line);
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        uint64_t address = qemu_plugin_insn_vaddr(insn);
        // QEMU runs an instruction's callbacks ahead of its inline
        // operations: a mark sees the count of the instructions before it.
        for (int m = 0; m < mark_count; ++m) {
            if (marks[m].address == address && !marks[m].reached)
                qemu_plugin_register_vcpu_insn_exec_cb(insn, reached, QEMU_PLUGIN_CB_NO_REGS, &marks[m]);
        }
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &executed, 1);
    }
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    if (!info->system_emulation || info->system.smp_vcpus != 1) {
        fprintf(stderr, "insn_count: one vCPU of a system emulator only\n");
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        char *end;
        if (strncmp(argv[i], "at=", 3) != 0 || mark_count == max_marks) {
            fprintf(stderr, "insn_count: unexpected argument %s\n", argv[i]);
            return -1;
        }
        marks[mark_count].address = strtoull(argv[i] + 3, &end, 0);
        if (*end || end == argv[i] + 3) {
            fprintf(stderr, "insn_count: %s is not an address\n", argv[i]);
            return -1;
        }
        ++mark_count;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    return 0;
}
