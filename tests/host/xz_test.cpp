// The XZ call wrapper and the decompression driver, with the real decoder on
// real and damaged streams.
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompress/decompress.h"
#include "tests/host/support.h"
#include "xz_config.h"

namespace {

std::vector<uint8_t> fixture(const char *name)
{
    std::ifstream f(std::string(TOVRA_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << name;
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string last_message;
void record_message(const char *message)
{
    last_message = message;
}

constexpr uint32_t decoder_state = 29720;  // three blocks

class XzWrapper : public testing::Test {
protected:
    std::vector<uint8_t> sample = fixture("sample.bin");
    std::vector<uint8_t> stream = fixture("sample.xz");
    std::vector<uint32_t> heap = std::vector<uint32_t>(0x10000 / 4);

    void SetUp() override { give_heap(0x10000); }

    void give_heap(uint32_t bytes)
    {
        host_image::reset();
        host_image::heap_start = reinterpret_cast<uintptr_t>(heap.data());
        host_image::heap_end = host_image::heap_start + bytes;
        last_message = "(none)";
    }

    // Decodes in into a buffer of out_size bytes; returns the wrapper's result.
    int32_t decode(const std::vector<uint8_t> &in, size_t out_size, std::vector<uint8_t> *out = nullptr)
    {
        std::vector<uint8_t> buf(out_size + 64, 0xa5);
        int32_t r = xz_decompress_buffer(in.data(), in.size(), buf.data(), out_size, record_message);
        for (size_t i = out_size; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], 0xa5) << "written past the output's end at " << i;
        buf.resize(out_size);
        if (out)
            *out = buf;
        return r;
    }
};

TEST_F(XzWrapper, DecodesTheStreamAndGivesTheHeapBack)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(decode(stream, sample.size(), &out), 0);
    EXPECT_EQ(last_message, "(none)");
    EXPECT_EQ(out, sample);
    EXPECT_EQ(host_image::heap_count, 0);
    EXPECT_EQ(host_image::heap_next, host_image::heap_start);
}

TEST_F(XzWrapper, BytesBehindTheStreamAreLeftUnread)
{
    auto with_size_word = stream;
    uint32_t size = sample.size();
    with_size_word.insert(with_size_word.end(), reinterpret_cast<uint8_t *>(&size),
                          reinterpret_cast<uint8_t *>(&size) + 4);
    EXPECT_EQ(decode(with_size_word, sample.size()), 0);
}

TEST_F(XzWrapper, DecoderStateFillsThreeBlocksOf29720Bytes)
{
    give_heap(decoder_state + 1);
    EXPECT_EQ(decode(stream, sample.size()), 0);
    give_heap(decoder_state);  // the last block would end exactly at the end
    EXPECT_EQ(decode(stream, sample.size()), -1);
    EXPECT_EQ(last_message, "XZ decompressor ran out of memory");
}

TEST_F(XzWrapper, DamagedStreamsGiveTheirMessages)
{
    const char *corrupt = "XZ-compressed data is corrupt";
    auto wrong_magic = stream;
    wrong_magic[0] ^= 0xff;
    auto cut = std::vector<uint8_t>(stream.begin(), stream.begin() + stream.size() / 2);
    auto flipped = stream;
    flipped[stream.size() / 2] ^= 0x10;
    auto no_footer = std::vector<uint8_t>(stream.begin(), stream.end() - 1);

    const struct {
        const char *what;
        std::vector<uint8_t> in;
        const char *message;
    } cases[] = {
        {"wrong magic", wrong_magic, "Input is not in the XZ format (wrong magic bytes)"},
        {"cut in half", cut, corrupt},
        {"a flipped bit in the data", flipped, corrupt},
        {"the footer's last byte missing", no_footer, corrupt},
        {"a CRC64 check", fixture("sample-crc64.xz"),
         "Input was encoded with settings that are not supported by this XZ decoder"},
        {"the x86 filter", fixture("sample-x86.xz"),
         "Input was encoded with settings that are not supported by this XZ decoder"},
    };
    for (auto &c : cases) {
        give_heap(0x10000);
        EXPECT_EQ(decode(c.in, sample.size()), -1) << c.what;
        EXPECT_EQ(last_message, c.message) << c.what;
        EXPECT_EQ(host_image::heap_count, 0) << c.what;
    }
}

TEST_F(XzWrapper, OutputMustMatchTheSizeExactly)
{
    // A stream longer than the place given stops at its end instead of
    // writing past it; one shorter does not fill it. Both are damage.
    EXPECT_EQ(decode(stream, sample.size() - 1), -1);
    EXPECT_EQ(last_message, "XZ-compressed data is corrupt");
    give_heap(0x10000);
    EXPECT_EQ(decode(stream, sample.size() + 1), -1);
    EXPECT_EQ(last_message, "XZ-compressed data is corrupt");
}

// The check over the kernel goes a word at a time where it can: from any
// start and for any length it must give what byte by byte gives.
TEST(Crc32, MatchesTheBytewiseDefinitionFromAnyStart)
{
    host_image::reset();
    xz_crc32_init();
    EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t *>("123456789"), 9, 0), 0xcbf43926u);
    alignas(4) uint8_t bytes[24];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + 1);
    for (size_t start = 0; start < 4; ++start) {
        for (size_t size = 0; start + size <= sizeof bytes; ++size) {
            uint32_t want = 0xffffffff;
            for (size_t i = 0; i < size; ++i) {
                want ^= bytes[start + i];
                for (int bit = 0; bit < 8; ++bit)
                    want = (want >> 1) ^ (0xedb88320u & (0u - (want & 1)));
            }
            EXPECT_EQ(xz_crc32(bytes + start, size, 0), ~want) << "start " << start << ", size " << size;
        }
    }
}

// decompress_payload with a payload laid out as in the image: the stream, the
// size word behind it; the boot stack and heap above the BSS.
class Driver : public testing::Test {
protected:
    std::vector<uint8_t> sample = fixture("sample.bin");
    std::vector<uint8_t> payload = fixture("sample.xz");
    std::vector<uint32_t> memory = std::vector<uint32_t>((0x1000 + 0x10000) / 4);
    std::vector<uint8_t> kernel = std::vector<uint8_t>(sample.size());

    void SetUp() override
    {
        uint32_t size = sample.size();
        payload.insert(payload.end(), reinterpret_cast<uint8_t *>(&size), reinterpret_cast<uint8_t *>(&size) + 4);
    }

    uint32_t stack_end() { return reinterpret_cast<uintptr_t>(memory.data()) + 0x1000; }
    uint32_t at(const void *p) { return reinterpret_cast<uintptr_t>(p); }
};

TEST_F(Driver, DecompressesIntoTheKernelsPlace)
{
    host_image::reset(payload.data(), payload.size());
    EXPECT_FALSE(host_image::halts([&] {
        decompress_payload(at(kernel.data()), stack_end(), stack_end() + 0x10000, 0x1234);
    }));
    EXPECT_EQ(kernel, sample);
    EXPECT_EQ(host_image::output(), "Uncompressing Tovra... done, booting the kernel.\n");
    EXPECT_EQ(host_image::output_address, at(kernel.data()));
    EXPECT_EQ(host_image::heap_start, stack_end());
    EXPECT_EQ(host_image::heap_end, stack_end() + 0x10000);
    EXPECT_EQ(host_image::machine_number, 0x1234u);
    EXPECT_EQ(host_image::heap_count, 0);
}

TEST_F(Driver, DamagedPayloadHaltsWithTheDecodersMessage)
{
    payload[payload.size() / 2] ^= 1;
    host_image::reset(payload.data(), payload.size());
    std::string message;
    EXPECT_TRUE(host_image::halts([&] {
        decompress_payload(at(kernel.data()), stack_end(), stack_end() + 0x10000, 0);
    }, &message));
    EXPECT_EQ(message, "XZ-compressed data is corrupt");
    EXPECT_EQ(host_image::output(), "Uncompressing Tovra...\n\nXZ-compressed data is corrupt\n\n -- System halted");
}

TEST_F(Driver, OverwrittenStackBottomHalts)
{
    // The kernel's last word lands on the bottom of the boot stack, where a
    // stack overrun would write: the guard word there is gone.
    std::vector<uint64_t> region((sample.size() + 0x11008) / 8);
    uint32_t output = at(region.data()) + 4;  // so that the heap starts 8-byte aligned
    uint32_t heap_start = output + sample.size() - 4 + 0x1000;
    host_image::reset(payload.data(), payload.size());
    std::string message;
    EXPECT_TRUE(host_image::halts([&] {
        decompress_payload(output, heap_start, heap_start + 0x10000, 0);
    }, &message));
    EXPECT_EQ(message, "stack-protector: Kernel stack is corrupted\n");
}

}  // namespace
