// The ANSI code page: the process locale's code set through iconv, UTF-8 and
// CP1251 (the code page of Russian telemetry databases) above all.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"

namespace {

// "Давление" in CP1251.
constexpr char kPressureCp1251[] = "\xC4\xE0\xE2\xEB\xE5\xED\xE8\xE5";

// Sets the process locale for the life of a test.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : m_old(std::setlocale(LC_ALL, nullptr)) {
        m_ok = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, m_old.c_str()); }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_old;
    bool m_ok = false;
};

struct Case {
    const char* codeSet;
    const char* bytes;
    std::u16string expected;
};

TEST(CodeSet, KnownTextsAndBadBytes) {
    const Case kCases[] = {
        {"UTF-8", "Давление", u"Давление"},
        {"UTF-8", "Point 7", u"Point 7"},
        {"UTF-8", "\xF0\x9F\x98\x80", u"\U0001F600"},  // outside the BMP: a surrogate pair
        {"UTF-8",
         "A\xFF"
         "B",
         u"A\uFFFDB"},  // one U+FFFD per bad byte, then on
        {"UTF-8",
         "\xC0\xAF"
         "x",
         u"\uFFFD\uFFFDx"},                // overlong form
        {"UTF-8", "ok\xD0", u"ok\uFFFD"},  // cut at the end
        {"UTF-8", "\xE2\x82", u"\uFFFD\uFFFD"},
        {"UTF-8", "\xE2\x82\xAC \xF4\x8F\xBF\xBF", u"\u20AC \U0010FFFF"},  // the last code point
        {"UTF-8", "\xED\xA0\x80!", u"\uFFFD\uFFFD\uFFFD!"},                // a surrogate's form
        {"UTF-8", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},        // beyond U+10FFFF
        {"UTF-8",
         "\xD0\x94"
         "a\x80",
         u"\u0414a\uFFFD"},  // a stray continuation
        {"CP1251", kPressureCp1251, u"Давление"},
        {"CP1251",
         "\xA8\xEB\xEA\xE0 \xB9"
         "5",
         u"Ёлка №5"},
        {"CP1251",
         "a\x98"
         "b",
         u"a\uFFFDb"},  // 0x98 has no character in CP1251
        {"CP1251", "", u""},
        {"NO-SUCH-CODE-SET", "ab\xC4", u"ab\uFFFD"},  // read as ASCII
    };
    for (const Case& c : kCases) {
        const auto text = CodeSetToUtf16(c.bytes, c.codeSet);
        ASSERT_TRUE(text.has_value()) << c.codeSet << " " << c.bytes;
        EXPECT_EQ(*text, c.expected) << c.codeSet << " " << c.bytes;
    }
    const auto null = CodeSetToUtf16(nullptr, "CP1251");
    ASSERT_TRUE(null.has_value());
    EXPECT_TRUE(null->empty());
}

// Longer than one conversion chunk, with a bad byte on the chunk boundary.
TEST(CodeSet, LongTextsConvertWhole) {
    std::u16string expected;
    std::string bytes;
    for (int i = 0; i < 1500; ++i) {
        expected += static_cast<char16_t>(u'А' + i % 32);
        bytes += static_cast<char>(0xC0 + i % 32);
    }
    bytes[256] = '\x98';
    expected[256] = u'\uFFFD';
    const auto text = CodeSetToUtf16(bytes.c_str(), "CP1251");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, expected);
}

TEST(CodeSet, WritesCp1251ForFixtures) {
    EXPECT_EQ(Utf16ToCodeSet(u"Давление", "CP1251"), kPressureCp1251);
    EXPECT_EQ(Utf16ToCodeSet(u"Давление", "UTF-8"), "Давление");
    EXPECT_EQ(Utf16ToCodeSet(u"a漢b", "CP1251"), "a?b");
    EXPECT_EQ(Utf16ToCodeSet(std::u16string(u"x") + char16_t(0xD800) + u"y", "CP1251"), "x?y");
    EXPECT_EQ(Utf16ToCodeSet(u"", "CP1251"), "");
    EXPECT_THROW(Utf16ToCodeSet(u"a", "NO-SUCH-CODE-SET"), std::invalid_argument);
}

TEST(AnsiCodePage, IsTheCodeSetChosenNotTheLocaleOfTheMoment) {
    {
        LocaleScope utf8("C.UTF-8");
        ASSERT_TRUE(utf8.ok()) << "the C.UTF-8 locale is missing";
        ChooseAnsiCodeSet();
        EXPECT_EQ(AnsiToUtf16("Давление"), u"Давление");
        EXPECT_EQ(AnsiToUtf16(kPressureCp1251), std::u16string(8, u'\uFFFD'));  // not UTF-8
        // What a database driver does as it connects in a process without a locale.
        std::setlocale(LC_CTYPE, "C");
        EXPECT_EQ(AnsiToUtf16("Давление"), u"Давление");
    }
    {
        LocaleScope plain("C");
        ChooseAnsiCodeSet();
        EXPECT_EQ(AnsiToUtf16("Pressure \xC4"), u"Pressure \uFFFD");  // ASCII only
    }
    const auto empty = AnsiToUtf16("");
    ASSERT_TRUE(empty.has_value());  // empty text, not null
    EXPECT_TRUE(empty->empty());
}

// One descriptor serves every thread: conversions at once must not mix their states.
TEST(AnsiCodePage, ConvertsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (CodeSetToUtf16(kPressureCp1251, "CP1251") != u"Давление") ++wrong;
                if (CodeSetToUtf16("\xC4", "CP1251") != u"Д") ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(AnsiCodePage, ReadsCp1251UnderARussianLocale) {
    LocaleScope russian("ru_RU.CP1251");
    if (!russian.ok())
        GTEST_SKIP() << "locale ru_RU.CP1251 is not installed; as root: apt-get install -y locales && "
                        "localedef -i ru_RU -f CP1251 ru_RU.CP1251";
    ChooseAnsiCodeSet();
    EXPECT_EQ(AnsiToUtf16(kPressureCp1251), u"Давление");
    EXPECT_EQ(AnsiToUtf16("Point 7 \xB9"
                          "3"),
              u"Point 7 №3");
}

}  // namespace
