// The size word checked against the XZ stream's own record: on streams the
// packer made, damaged and cut, and on stream tails built here record by
// record.
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompress/kernel_size.h"
#include "tests/host/support.h"
#include "xz_config.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes fixture(const char *name)
{
    std::ifstream f(std::string(TOVRA_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << name;
    return {std::istreambuf_iterator<char>(f), {}};
}

void put_le32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t crc32_of(const uint8_t *p, size_t n)
{
    host_image::reset();
    xz_crc32_init();
    return xz_crc32(p, n, 0);
}

// The stream followed by its size word: a payload as the image holds it.
bytes payload(bytes stream, uint32_t size_word)
{
    put_le32(stream, size_word);
    return stream;
}

// The check's answer: the size, or -1 when it refuses.
int64_t checked(const bytes &p)
{
    uint32_t size = 0xdeadbeef;
    if (!payload_kernel_size(p.data(), p.data() + p.size(), &size)) {
        EXPECT_EQ(size, 0xdeadbeefu) << "a refused payload changed the size";
        return -1;
    }
    return size;
}

// Where the parts of a stream's tail lie: its footer, and its index, whose
// length the footer gives.
size_t footer_of(const bytes &stream)
{
    return stream.size() - 12;
}

size_t index_of(const bytes &stream)
{
    const uint8_t *f = stream.data() + footer_of(stream);
    uint32_t words = f[4] | f[5] << 8 | f[6] << 16 | static_cast<uint32_t>(f[7]) << 24;
    return footer_of(stream) - (words + 1) * 4;
}

class PackedStream : public testing::Test {
protected:
    bytes sample = fixture("sample.bin");
    bytes stream = fixture("sample.xz");
    uint32_t size = static_cast<uint32_t>(sample.size());
};

TEST_F(PackedStream, TheSizeWordThatTheIndexRecordsPasses)
{
    EXPECT_EQ(checked(payload(stream, size)), size);
    // A stream of several blocks: the index's records add up.
    EXPECT_EQ(checked(payload(fixture("sample-blocks.xz"), size)), size);
}

TEST_F(PackedStream, AnyOtherSizeWordFails)
{
    for (int bit = 0; bit < 32; ++bit)
        EXPECT_EQ(checked(payload(stream, size ^ (1u << bit))), -1) << "bit " << bit << " flipped";
    EXPECT_EQ(checked(payload(fixture("sample-blocks.xz"), size - 1)), -1);
}

TEST_F(PackedStream, DamageToTheFooterOrTheIndexFails)
{
    const size_t footer = footer_of(stream), index = index_of(stream);
    const struct {
        const char *what;
        size_t offset;
    } cases[] = {
        {"the footer's CRC32", footer},
        {"the footer's backward size", footer + 4},
        {"the footer's flags", footer + 8},
        {"the footer's magic", footer + 11},
        {"the index indicator", index},
        {"the index's record count", index + 1},
        {"the index's last record", footer - 5},
        {"the index's CRC32", footer - 1},
    };
    for (auto &c : cases) {
        for (uint8_t flip : {0x01, 0x80}) {
            bytes damaged = stream;
            damaged[c.offset] ^= flip;
            EXPECT_EQ(checked(payload(damaged, size)), -1) << c.what << " ^ " << int(flip);
        }
    }
}

TEST_F(PackedStream, ACutPayloadFails)
{
    // The image cut anywhere from the stream's start to behind the size word,
    // with whatever memory holds behind the cut: nothing, zeros or ones.
    bytes whole = payload(stream, size);
    for (size_t keep : {size_t(0), size_t(13), whole.size() / 2, size_t(index_of(stream)),
                        size_t(footer_of(stream)), whole.size() - 6, whole.size() - 2, whole.size() - 1}) {
        bytes cut(whole.begin(), whole.begin() + keep);
        EXPECT_EQ(checked(cut), -1) << "cut at " << keep;
        for (uint8_t fill : {0x00, 0xff}) {
            bytes filled = cut;
            filled.resize(whole.size(), fill);
            if (filled != whole)  // the size word's top byte may be 0 already
                EXPECT_EQ(checked(filled), -1) << "cut at " << keep << ", then " << int(fill);
        }
    }
}

// A stream tail made here: a header and block bytes that the check does not
// read, then the index of the records given (unpadded size, uncompressed
// size), its padding and CRC32, and the footer. edit may change the index
// before its CRC32 is taken.
bytes number(uint64_t v)
{
    bytes b;
    do {
        b.push_back(static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        v >>= 7;
    } while (v);
    return b;
}

struct record {
    uint64_t unpadded, uncompressed;
};

bytes stream_tail(const std::vector<record> &records, void (*edit)(bytes &index) = nullptr)
{
    bytes stream(12 + 64, 0x5a);
    bytes index = {0};
    auto append = [&index](const bytes &b) { index.insert(index.end(), b.begin(), b.end()); };
    append(number(records.size()));
    for (auto &r : records) {
        append(number(r.unpadded));
        append(number(r.uncompressed));
    }
    while (index.size() % 4)
        index.push_back(0);
    if (edit)
        edit(index);
    put_le32(index, crc32_of(index.data(), index.size()));
    stream.insert(stream.end(), index.begin(), index.end());
    bytes footer;
    put_le32(footer, static_cast<uint32_t>(index.size() / 4 - 1));
    footer.push_back(0x00);
    footer.push_back(0x01);
    bytes crc;
    put_le32(crc, crc32_of(footer.data(), footer.size()));
    stream.insert(stream.end(), crc.begin(), crc.end());
    stream.insert(stream.end(), footer.begin(), footer.end());
    stream.push_back('Y');
    stream.push_back('Z');
    return stream;
}

TEST(StreamTail, RecordsAddUpToTheSizeWordWithinThirtyTwoBits)
{
    const struct {
        const char *what;
        std::vector<record> records;
        uint32_t size_word;
        int64_t want;
    } cases[] = {
        {"one record", {{100, 0x123456}}, 0x123456, 0x123456},
        {"three records", {{100, 0x10000}, {60, 0x20000}, {8, 1}}, 0x30001, 0x30001},
        {"three records, the last one left out", {{100, 0x10000}, {60, 0x20000}, {8, 1}}, 0x30000, -1},
        {"the largest size", {{100, 0xffffffff}}, 0xffffffff, 0xffffffff},
        // Their low 32 bits would match.
        {"a record past 4 GiB", {{100, 0x100001000}}, 0x1000, -1},
        {"a sum past 4 GiB", {{100, 0xffffffff}, {100, 0x1001}}, 0x1000, -1},
        {"a huge unpadded size is fine", {{0x7fffffffffffffff, 0x8000}}, 0x8000, 0x8000},
        {"no record: nothing to boot", {}, 0, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(checked(payload(stream_tail(c.records), c.size_word)), c.want) << c.what;
}

TEST(StreamTail, TheIndexMustBeWellFormedUnderItsCrc)
{
    const struct {
        const char *what;
        void (*edit)(bytes &index);
    } cases[] = {
        {"padding that is not zero", [](bytes &i) { i.back() = 1; }},
        {"a whole word of padding", [](bytes &i) { i.insert(i.end(), 4, 0); }},
        {"a count of three records for one", [](bytes &i) { i[1] = 3; }},
        {"a number longer than nine bytes", [](bytes &i) {
             i = {0, 1, 100, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
             while (i.size() % 4)
                 i.push_back(0);
         }},
        {"an indicator other than 0", [](bytes &i) { i[0] = 1; }},
    };
    for (auto &c : cases)
        EXPECT_EQ(checked(payload(stream_tail({{100, 0x123456}}, c.edit), 0x123456)), -1) << c.what;
    EXPECT_EQ(checked(payload(stream_tail({{100, 0x123456}}), 0x123456)), 0x123456);
}

TEST(StreamTail, ABackwardSizeBeyondThePayloadFails)
{
    bytes stream = stream_tail({{100, 0x1000}});
    // The footer claims an index reaching into the stream header, then past
    // the payload's start; both with their CRC32 made good.
    for (uint32_t words : {uint32_t(stream.size() / 4 - 6), 0x3fffffffu, 0xffffffffu}) {
        bytes damaged = stream;
        size_t f = footer_of(damaged);
        bytes field;
        put_le32(field, words);
        field.push_back(0x00);
        field.push_back(0x01);
        memcpy(&damaged[f + 4], field.data(), 6);
        bytes crc;
        put_le32(crc, crc32_of(field.data(), field.size()));
        memcpy(&damaged[f], crc.data(), 4);
        EXPECT_EQ(checked(payload(damaged, 0x1000)), -1) << "backward size " << words;
    }
}

TEST(CheckedKernelSize, HaltsWithTheCorruptDataMessage)
{
    bytes good = payload(fixture("sample.xz"), static_cast<uint32_t>(fixture("sample.bin").size()));
    bytes bad = good;
    bad.back() ^= 0x10;
    host_image::reset();
    std::string message;
    uint32_t size = 0;
    EXPECT_FALSE(host_image::halts([&] { size = checked_kernel_size(good.data(), good.data() + good.size()); }));
    EXPECT_EQ(size, fixture("sample.bin").size());
    EXPECT_TRUE(host_image::halts([&] { checked_kernel_size(bad.data(), bad.data() + bad.size()); }, &message));
    EXPECT_EQ(message, "XZ-compressed data is corrupt");
    EXPECT_EQ(host_image::output(), "\n\nXZ-compressed data is corrupt\n\n -- System halted");
}

}  // namespace
