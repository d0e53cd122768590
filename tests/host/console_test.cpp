// Console and log output on the fake firmware's text console.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "stub/lib/console.h"
#include "tests/host/stub_test.h"

namespace {

using console = stub_test;

// A marked line prints when its level is strictly below log_level: at 4, levels 0 to 3 print and 4
// to 7 do not. A suppressed line gives 0. A shown one gives the length of its formatted text, so
// "n=3\n" is 4: neither the marker, nor the prefix, nor the carriage return added on output
// counts.
TEST_F(console, LevelsShowBelowTheLogLevel)
{
    const struct {
        int32_t log_level;
        std::vector<int> shown;  // levels 0 to 7 that print
    } cases[] = {
        {7, {0, 1, 2, 3, 4, 5, 6}},  // the level at load
        {4, {0, 1, 2, 3}},           // "quiet"
        {10, {0, 1, 2, 3, 4, 5, 6, 7}},  // "efi=debug"
        {0, {}},
    };
    for (auto &c : cases) {
        log_level = c.log_level;
        for (int level = 0; level <= 7; level++) {
            fw.output_calls.clear();
            // The marker is the byte 1 and a level digit. The format is built as an array since
            // the digit changes with each pass.
            const char fmt[] = {'\x01', static_cast<char>('0' + level), 'n', '=', '%', 'd', '\n', 0};
            bool shown = std::find(c.shown.begin(), c.shown.end(), level) != c.shown.end();
            EXPECT_EQ(log_printf(fmt, level), shown ? 4 : 0) << "log level " << c.log_level << ", line level " << level;
            std::u16string want = u"EFI stub: n=" + std::u16string(1, u'0' + level) + u"\r\n";
            EXPECT_EQ(fw.output(), shown ? want : u"") << "log level " << c.log_level << ", line level " << level;
        }
        // Lines without a level always show, without the prefix.
        fw.output_calls.clear();
        // This runs under every log_level of the table, 0 included, where no marked level prints.
        // The 33 is the 32 characters up to "0-3" plus the newline.
        EXPECT_EQ(log_printf("Available graphics modes are 0-%u\n", 3), 33);
        // The continuation marker is stripped as well, leaving the 5 bytes of "more\n", and adds
        // no prefix.
        EXPECT_EQ(log_printf(LOG_CONTINUED "more\n"), 5);
        EXPECT_EQ(fw.output(), u"Available graphics modes are 0-3\r\nmore\r\n");
    }
}

TEST_F(console, MarkersAreStrippedOnlyWhenWhole)
{
    // The literals are split after \x01 because a hex escape takes in every hex digit that
    // follows: unsplit, the 'c' and 'a' would become part of it. A marker that is not recognized
    // stays in the text and counts: \x01, 'z', 'a', 'b', 'c' give 5.
    const struct {
        const char *fmt;
        int32_t result;
        std::u16string shown;
    } cases[] = {
        {"\x01" "cabc", 3, u"abc"},
        {"\x01" "zabc", 5, u"\x0001zabc"},
        {"\x01", 1, u"\x0001"},
        {"\x01" "8x", 3, u"\x0001" "8x"},  // not a level digit
        {LOG_INFO "", 0, u"EFI stub: "},    // the prefix even for an empty text
        {LOG_ERROR "ERROR: e\n", 9, u"EFI stub: ERROR: e\r\n"},
        {"", 0, u""},
    };
    for (auto &c : cases) {
        fw.output_calls.clear();
        EXPECT_EQ(log_printf(c.fmt), c.result) << c.fmt;
        EXPECT_EQ(fw.output(), c.shown) << c.fmt;
    }
}

// The text may have 255 bytes. Anything longer gives -1 instead of a count, and its first 255
// bytes are still shown, followed by the notice.
TEST_F(console, LongLinesAreCut)
{
    const std::string a255(255, 'a'), a256(256, 'a');
    const std::u16string u255(255, u'a');
    EXPECT_EQ(log_printf("%s", a255.c_str()), 255);
    EXPECT_EQ(fw.output(), u255);

    fw.output_calls.clear();
    EXPECT_EQ(log_printf("%s", a256.c_str()), -1);
    EXPECT_EQ(fw.output(), u255 + u"[Message truncated]\r\n");

    fw.output_calls.clear();
    // The prefix does not use up the limit: 'x' and 254 of the 255 letters make up the 255 bytes
    // shown.
    EXPECT_EQ(log_printf(LOG_WARNING "%s%s", "x", a255.c_str()), -1);
    EXPECT_EQ(fw.output(), u"EFI stub: x" + std::u16string(254, u'a') + u"[Message truncated]\r\n");
    // The prefix, the text in two pieces and a rest, the notice.
    ASSERT_EQ(fw.output_calls.size(), 5u);
    // The 255 units between prefix and notice go out as 126, 126 and 3.
    EXPECT_EQ(fw.output_calls[0], u"EFI stub: ");
    EXPECT_EQ(fw.output_calls[4], u"[Message truncated]\r\n");

    // A UTF-16 argument is not cut inside a character: fewer bytes show.
    fw.output_calls.clear();
    const CHAR16 euros[] = {0x20AC, 0x20AC, 0};
    // Each euro sign takes 3 bytes in UTF-8. After 253 letters only 2 bytes are left, so not even
    // the first one fits and the output stops at 253.
    EXPECT_EQ(log_printf("%s%ls", std::string(253, 'b').c_str(), euros), -1);
    EXPECT_EQ(fw.output(), std::u16string(253, u'b') + u"[Message truncated]\r\n");
}

// Valid UTF-8 is decoded, with a surrogate pair above U+FFFF. Bytes that form no valid sequence
// each become the unit of the same value: C0 80 gives U+00C0 U+0080, not a NUL. Each newline gets
// a carriage return before it, even where the text already has one.
TEST_F(console, Utf8BecomesUtf16)
{
    const struct {
        const char *text;
        std::u16string units;
    } cases[] = {
        {"A\nB", u"A\r\nB"},
        {"a\r\nb\r\n", u"a\r\r\nb\r\r\n"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        {"\xc0\x80", u"\u00c0\u0080"},                     // overlong
        {"\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},           // overlong
        {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},  // overlong
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},           // an encoded surrogate
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},  // beyond U+10FFFF
        {"\xf8\x88", u"\u00f8\u0088"},
        {"\xc3", u"\u00c3"},                               // cut at the end
        {"\xe9t\xe9", u"\u00e9t\u00e9"},
        {"\xe2\x82", u"\u00e2\u0082"},
        {"\x80\xbf", u"\u0080\u00bf"},                     // stray continuation bytes
        {"\xff\xfe", u"\u00ff\u00fe"},
    };
    for (auto &c : cases) {
        fw.output_calls.clear();
        console_write(c.text);
        EXPECT_EQ(fw.output(), c.units) << c.text;
    }
}

// One character can need two units, as a surrogate pair or as a newline with its carriage return,
// and these must not be split between calls. A piece therefore ends once it holds 126 units, and
// reaches 127 only when a two-unit character starts at 125. An empty text makes no call at all.
TEST_F(console, WritesInPiecesOfAtMost127Units)
{
    const struct {
        std::string text;
        std::vector<size_t> pieces;
    } cases[] = {
        {std::string(124, 'a') + "\nb", {126, 1}},
        {std::string(300, 'a'), {126, 126, 48}},
        {std::string(125, 'a') + "\xf0\x9f\x98\x80", {127}},
        {std::string(125, 'a') + "\n", {127}},
        {std::string(126, 'a'), {126}},
        {std::string(127, 'a'), {126, 1}},
        {"", {}},
    };
    for (auto &c : cases) {
        fw.output_calls.clear();
        console_write(c.text.c_str());
        std::vector<size_t> pieces;
        std::u16string all;
        for (auto &call : fw.output_calls) {
            pieces.push_back(call.size());
            all += call;
        }
        EXPECT_EQ(pieces, c.pieces) << c.text.size() << " bytes";
        EXPECT_EQ(all.size(), c.pieces.empty() ? 0 : std::accumulate(c.pieces.begin(), c.pieces.end(), size_t(0)));
    }
}

TEST_F(console, OutputStatusIsPassedOnButNotActedOn)
{
    // The failure applies to every call, so both functions below meet it.
    fw.fail("ConOut.OutputString", EFI_DEVICE_ERROR, 0, fake_firmware::every_call);
    const CHAR16 text[] = u"x";
    EXPECT_EQ(console_write_utf16(text), EFI_DEVICE_ERROR);
    console_write("a\n");
    std::vector<std::string> written;
    for (auto &call : fw.calls_of("ConOut.OutputString"))
        written.push_back(call.detail);
    // The second text was still handed to the firmware after the first call had failed.
    EXPECT_EQ(written, (std::vector<std::string>{"x", "a\r\n"}));
}

TEST_F(console, KeyBeforeTheTimeOut)
{
    fw.add_key(5000, {0, u'k'});
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(wait_for_key_timeout(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');
    // The fake clock stopped at the key's arrival, not at the end of the time-out.
    EXPECT_EQ(fw.now, 5000u);
    auto timers = fw.calls_of("SetTimer");
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].args[1], TimerRelative);
    // The argument is in microseconds: 10000000 of them are 10 seconds, ten timer units each.
    EXPECT_EQ(timers[0].args[2], 100000000u);  // 100 ns units
    EXPECT_EQ(fw.services(), (std::vector<std::string>{"CreateEvent", "SetTimer", "WaitForEvent",
                                                        "ConIn.ReadKeyStroke", "CloseEvent"}));
}

TEST_F(console, TimeOutWithoutAKey)
{
    // The key comes one tick after the timer fires, so the first wait must miss it.
    fw.add_key(100000001, {0, u'x'});
    EFI_INPUT_KEY key = {7, 7};
    EXPECT_EQ(wait_for_key_timeout(10000000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.now, 100000000u);
    EXPECT_EQ(key.ScanCode, 7);  // untouched
    // Checked before the second wait, which closes an event of its own.
    EXPECT_EQ(fw.count("CloseEvent"), 1u);

    // The time-out is formed in 64 bits.
    EXPECT_EQ(wait_for_key_timeout(0xFFFFFFFF, &key), EFI_SUCCESS);
    // 0xFFFFFFFF times 10 needs more than 32 bits, where it would wrap to 4294967286. This wait
    // succeeds because the late key now arrives one tick after its start.
    EXPECT_EQ(fw.calls_of("SetTimer").back().args[2], 42949672950u);
}

// The timer event is closed on every path after it was made.
TEST(console_failures, EachFailingCallGivesItsStatus)
{
    const struct {
        const char *failing;  // the service, or nullptr for no console input
        EFI_STATUS status;
        // Without an event there is nothing to close, so CloseEvent is expected only for failures
        // after CreateEvent.
        bool event_made;
    } cases[] = {
        {nullptr, EFI_UNSUPPORTED, false},
        {"CreateEvent", EFI_OUT_OF_RESOURCES, false},
        {"SetTimer", EFI_INVALID_PARAMETER, true},
        {"WaitForEvent", EFI_UNSUPPORTED, true},
        {"ConIn.ReadKeyStroke", EFI_DEVICE_ERROR, true},
    };
    for (auto &c : cases) {
        // A new firmware for each case keeps injected failures and call counts from carrying over.
        fake_firmware fw;
        // The key is due at once, so the wait can end with a key and the ReadKeyStroke case gets
        // as far as its failing call.
        fw.add_key(0, {0, u'k'});
        if (c.failing)
            fw.fail(c.failing, c.status);
        else
            fw.remove_con_in();
        EFI_INPUT_KEY key;
        const char *what = c.failing ? c.failing : "no ConIn";
        EXPECT_EQ(wait_for_key_timeout(10, &key), c.status) << what;
        EXPECT_EQ(fw.count("CloseEvent"), c.event_made ? 1u : 0u) << what;
        EXPECT_THAT(fw.leaks(), testing::IsEmpty());
        EXPECT_THAT(fw.faults, testing::IsEmpty());
    }
}

}  // namespace
