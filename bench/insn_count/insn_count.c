// A QEMU TCG plugin that counts guest instructions exactly: every
// instruction adds one to a counter as it executes, whether its condition
// passes or not, and an instruction that raises an exception counts too.
// Addresses are virtual, as the processor fetches them. One vCPU. Output
// goes to QEMU's log (-d plugin [-D FILE]), one line per event; COUNT is
// always the number of instructions executed before the event since the
// machine started, so the difference of two counts is what ran between them.
//
//   -plugin libinsn_count.so,at=ADDR[,at=ADDR...]
//
// For each address given, the first time an instruction at that address
// executes: "at ADDR COUNT".
//
//   -plugin libinsn_count.so,image=FILE,entry=OFFSET[,mark=OFFSET...]
//
// For an image that firmware loads where it likes (at a 4 KiB boundary):
// the image is where a translated block starts whose address has the page
// offset of OFFSET and whose instructions are the file's bytes at OFFSET;
// from then on every instruction translated inside the image (its file's
// extent) must be the file's bytes at its place, and instructions are
// counted inside and outside it apart. Lines:
//
//   image BASE                  where the entry point ran
//   mark OFFSET COUNT INSIDE    the entry point's first execution, then each
//                               mark's first execution after the one before
//                               it; INSIDE counts the instructions executed
//                               inside the image so far
//   left ADDR COUNT INSIDE      after the last mark, the first instruction
//                               outside the image
//   error TEXT                  the counts are not to be trusted: the entry
//                               point's code ran at two places, the entry
//                               point ran twice, code inside the image is not
//                               the file's, or the entry point never ran
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

enum { max_marks = 64, max_errors = 8 };

struct mark {
    uint64_t address;           // at=: absolute; entry= and mark=: offset in the image
    int reached;                // at= only: mark= follows chain_next
};

static uint64_t inside, outside;        // executed: inside + outside
static struct mark marks[max_marks];    // at=
static int mark_count;

// The image, once found.
static unsigned char *image;
static uint64_t image_size;
static struct mark chain[max_marks];    // entry=, then each mark=
static int chain_count, chain_next;
static uint64_t base;
static int found, left;
static int errors;

static void error(const char *text, uint64_t address)
{
    if (errors++ >= max_errors)
        return;
    char line[160];
    snprintf(line, sizeof line, "error %s (0x%" PRIx64 ")\n", text, address);
    qemu_plugin_outs(line);
}

// One line of counts: WHAT ADDRESS COUNT INSIDE.
static void counts(const char *what, uint64_t address)
{
    char line[96];
    snprintf(line, sizeof line, "%s 0x%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", what, address, inside + outside, inside);
    qemu_plugin_outs(line);
}

static int in_image(uint64_t address)
{
    return found && address - base < image_size;
}

static void reached(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    struct mark *m = userdata;
    if (m->reached)
        return;
    m->reached = 1;
    char line[64];
    snprintf(line, sizeof line, "at 0x%" PRIx64 " %" PRIu64 "\n", m->address, inside + outside);
    qemu_plugin_outs(line);
}

static void chain_reached(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    struct mark *m = userdata;
    if (m == chain && chain_next > 0) {
        error("the entry point ran again", base + m->address);
        return;
    }
    if (chain_next == chain_count || m != &chain[chain_next])
        return;
    ++chain_next;
    counts("mark", m->address);
}

// Runs before every block that starts outside the image.
static void outside_block(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    if (left || chain_next != chain_count || chain_count == 0)
        return;
    left = 1;
    counts("left", (uint64_t)(uintptr_t)userdata);
}

static int same_as_image(struct qemu_plugin_insn *insn, uint64_t offset)
{
    size_t size = qemu_plugin_insn_size(insn);
    return offset <= image_size && size <= image_size - offset
           && memcmp(qemu_plugin_insn_data(insn), image + offset, size) == 0;
}

// A block that starts at the entry point's page offset with the file's
// instructions there: the image's base is the block's address less the
// entry point's offset.
static void find_image(struct qemu_plugin_tb *tb)
{
    uint64_t start = qemu_plugin_tb_vaddr(tb);
    uint64_t entry = chain[0].address;
    if (((start ^ entry) & 0xfff) != 0 || start < entry)
        return;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
        if (!same_as_image(insn, qemu_plugin_insn_vaddr(insn) - (start - entry)))
            return;
    }
    if (!found) {
        found = 1;
        base = start - entry;
        char line[32];
        snprintf(line, sizeof line, "image 0x%" PRIx64 "\n", base);
        qemu_plugin_outs(line);
    } else if (start - entry != base) {
        error("the entry point's code ran at a second place", start);
    }
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    if (image) {
        find_image(tb);
        uint64_t start = qemu_plugin_tb_vaddr(tb);
        if (!in_image(start))
            qemu_plugin_register_vcpu_tb_exec_cb(tb, outside_block, QEMU_PLUGIN_CB_NO_REGS,
                                                 (void *)(uintptr_t)start);
    }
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
        if (!in_image(address)) {
            qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &outside, 1);
            continue;
        }
        if (!same_as_image(insn, address - base))
            error("the code differs from the image's", address);
        for (int m = 0; m < chain_count; ++m) {
            if ((m == 0 || m >= chain_next) && base + chain[m].address == address)
                qemu_plugin_register_vcpu_insn_exec_cb(insn, chain_reached, QEMU_PLUGIN_CB_NO_REGS, &chain[m]);
        }
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &inside, 1);
    }
}

static void ended(qemu_plugin_id_t id, void *userdata)
{
    (void)id;
    (void)userdata;
    if (image && !found)
        error("the image's entry point never ran", 0);
}

static int read_image(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "insn_count: cannot open %s\n", path);
        return -1;
    }
    int ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    ok = size > 0 && fseek(f, 0, SEEK_SET) == 0;
    image = ok ? malloc(size) : NULL;
    ok = image && fread(image, 1, size, f) == (size_t)size;
    fclose(f);
    if (!ok) {
        fprintf(stderr, "insn_count: cannot read %s\n", path);
        return -1;
    }
    image_size = size;
    return 0;
}

static int number(const char *arg, const char *text, uint64_t *value)
{
    char *end;
    *value = strtoull(text, &end, 0);
    if (*end || end == text) {
        fprintf(stderr, "insn_count: %s is not a number\n", arg);
        return -1;
    }
    return 0;
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    if (!info->system_emulation || info->system.smp_vcpus != 1) {
        fprintf(stderr, "insn_count: one vCPU of a system emulator only\n");
        return -1;
    }
    uint64_t entry = 0;
    int have_entry = 0;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (strncmp(arg, "at=", 3) == 0 && mark_count < max_marks) {
            if (number(arg, arg + 3, &marks[mark_count].address))
                return -1;
            ++mark_count;
        } else if (strncmp(arg, "mark=", 5) == 0 && chain_count < max_marks - 1) {
            if (number(arg, arg + 5, &chain[1 + chain_count].address))
                return -1;
            ++chain_count;
        } else if (strncmp(arg, "entry=", 6) == 0 && !have_entry) {
            if (number(arg, arg + 6, &entry))
                return -1;
            have_entry = 1;
        } else if (strncmp(arg, "image=", 6) == 0 && !image) {
            if (read_image(arg + 6))
                return -1;
        } else {
            fprintf(stderr, "insn_count: unexpected argument %s\n", arg);
            return -1;
        }
    }
    if (!image != !have_entry || (!image && chain_count)) {
        fprintf(stderr, "insn_count: image= and entry= go together, and mark= needs them\n");
        return -1;
    }
    if (image) {
        chain[0].address = entry;
        ++chain_count;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
    qemu_plugin_register_atexit_cb(id, ended, NULL);
    return 0;
}
