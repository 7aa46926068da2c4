#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "platform/text.h"

namespace {

TEST(CopyText, CutsAtCapacityAndAlwaysTerminates) {
    WCHAR buffer[4];
    EXPECT_TRUE(CopyText(buffer, u"abc"));
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_FALSE(CopyText(buffer, u"abcdef"));
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_TRUE(CopyText(buffer, static_cast<const WCHAR*>(nullptr)));
    EXPECT_EQ(buffer[0], 0);
}

TEST(CopyText, MeasuresAndCutsAlikeFromEveryStartAndAtEveryLengthAndCapacity) {
    // Texts are walked several units at a time: every start within a block,
    // lengths across block ends, and cuts before, at and after the end.
    alignas(64) WCHAR source[96];
    for (std::size_t start = 0; start < 16; ++start) {
        for (std::size_t length = 0; length < 40; ++length) {
            // Terminators before the text are not its own.
            for (std::size_t i = 0; i < std::size(source); ++i) source[i] = i < start ? 0 : u'x';
            WCHAR* text = source + start;
            for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<WCHAR>(u'a' + i % 26);
            text[length] = 0;
            ASSERT_EQ(TextLength(text), length) << "start " << start << ", length " << length;
            for (std::size_t capacity = 1; capacity < length + 4; ++capacity) {
                WCHAR copy[48];
                const bool whole = CopyText(copy, capacity, text);
                const std::size_t kept = std::min(length, capacity - 1);
                ASSERT_EQ(whole, kept == length) << start << "/" << length << "/" << capacity;
                ASSERT_EQ(std::u16string(copy), std::u16string(text, kept))
                    << start << "/" << length << "/" << capacity;
            }
        }
    }
}

TEST(TextCompare, ExactNoCaseAndContainment) {
    EXPECT_TRUE(TextEquals(u"Base1", u"Base1"));
    EXPECT_FALSE(TextEquals(u"Base1", u"base1"));
    EXPECT_TRUE(TextEquals(nullptr, u""));
    EXPECT_TRUE(TextEqualsNoCase(u"RegServer", u"REGSERVER"));
    EXPECT_TRUE(TextEqualsNoCase(u"База", u"БАЗА"));
    EXPECT_FALSE(TextEqualsNoCase(u"RegServer", u"RegServer "));
    EXPECT_TRUE(TextContains(u"Pressure Line 2", u"Line 2"));
    EXPECT_TRUE(TextContains(u"x", u""));
    EXPECT_FALSE(TextContains(u"Pressure", u"pressure"));
}

// Each folded range at both ends, and the units just outside it, which fold
// to nothing else.
TEST(TextCompare, CaseFoldsEachRangeToItsLastLetterAndNothingBeyond) {
    struct Case {
        char16_t upper;
        char16_t lower;
        bool same;
    };
    const Case cases[] = {
        {u'A', u'a', true},      {u'Z', u'z', true},      {u'@', u'`', false}, {u'[', u'{', false},
        {u'А', u'а', true},      {u'Я', u'я', true},      {u'Ѐ', u'ѐ', true},  {u'Џ', u'џ', true},
        {0x03FF, 0x044F, false}, {0x0430, 0x0450, false}, {u'Ё', u'ё', true},
    };
    for (const Case& c : cases) {
        const char16_t upper[] = {u'x', c.upper, 0}, lower[] = {u'x', c.lower, 0};
        EXPECT_EQ(TextEqualsNoCase(upper, lower), c.same) << std::hex << int(c.upper);
        EXPECT_EQ(FoldCase(c.upper) == c.lower, c.same) << std::hex << int(c.upper);
    }
}

struct FormatCase {
    const char16_t* format;
    unsigned value;
    const char16_t* expected;
};

TEST(FormatText, IntegerConversions) {
    const FormatCase cases[] = {
        {u"(NPOINT=%d)", 12, u"(NPOINT=12)"},
        {u"(NPOINT=%d)", static_cast<unsigned>(-7), u"(NPOINT=-7)"},
        {u"%08X", 0xC0000005, u"C0000005"},
        {u"%04X", 0x2B, u"002B"},
        {u"%5d|", static_cast<unsigned>(-42), u"  -42|"},
        {u"%-4d|", 3, u"3   |"},
        {u"%05d", static_cast<unsigned>(-42), u"-0042"},
        {u"%u%%", 7, u"7%"},
    };
    for (const auto& c : cases) {
        WCHAR buffer[64];
        FormatText(buffer, c.format, c.value);
        EXPECT_EQ(std::u16string(buffer), c.expected) << Utf16ToUtf8(c.format);
    }
}

TEST(FormatText, StringsAndBounds) {
    WCHAR buffer[12];
    const int written = FormatText(buffer, u"TimerOn%s ", u"Base1");
    EXPECT_EQ(std::u16string(buffer), u"TimerOnBase");
    EXPECT_EQ(written, 11);  // cut to the buffer
    EXPECT_EQ(std::u16string(buffer).size(), 11u);
}

TEST(Utf, RoundTripAndInvalidInput) {
    const std::string text = "Т.1 Давление \xF0\x9F\x98\x80";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(Utf8ToUtf16("a\xD0"), u"a\uFFFD");
}

}  // namespace
