// Code set conversions through iconv.
#include "platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

constexpr char16_t kReplacement = 0xFFFD;
constexpr std::size_t kChunkBytes = 512;

// One conversion descriptor, closed at the end of the scope.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (IsOpen()) iconv_close(m_cd);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    // iconv_open reports failure as (iconv_t)-1.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

void AppendUtf16Le(std::u16string* out, const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i + 1 < count; i += 2)
        out->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
}

std::u16string AsciiToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char c : text)
        out.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : kReplacement);
    return out;
}

// Runs iconv over the whole input. Each sequence it refuses (an invalid byte,
// a character the target lacks, an incomplete sequence at the end) is skipped
// by `skipBytes` and reported to replace(). False when iconv fails otherwise
// (out of memory).
template <class Sink, class Replace>
bool RunIconv(iconv_t cd, std::string_view input, std::size_t skipBytes, Sink sink, Replace replace) {
    char* in = const_cast<char*>(input.data());  // iconv takes char** but does not write
    std::size_t inLeft = input.size();
    char chunk[kChunkBytes];
    for (;;) {
        char* out = chunk;
        std::size_t outLeft = sizeof chunk;
        // With the input used up, a null input writes any pending shift state.
        const bool finishing = inLeft == 0;
        const std::size_t rc =
            finishing ? iconv(cd, nullptr, nullptr, &out, &outLeft) : iconv(cd, &in, &inLeft, &out, &outLeft);
        const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
        sink(chunk, static_cast<std::size_t>(out - chunk));
        if (error == E2BIG) continue;
        if (finishing) return error == 0;
        if (error == EILSEQ || error == EINVAL) {
            replace();
            const std::size_t skip = inLeft < skipBytes ? inLeft : skipBytes;
            in += skip;
            inLeft -= skip;
        } else if (error != 0) {
            return false;
        }
    }
}

bool IsUtf8Name(std::string_view codeSet) {
    std::string upper;
    for (const char c : codeSet) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return upper == "UTF-8" || upper == "UTF8";
}

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Well-formed UTF-8 (RFC 3629) appended to out as UTF-16; false at the first
// byte that is not, which the caller leaves to iconv and its replacements.
// Names are read this way a million times in a load, and iconv costs several
// times more for the same answer.
bool AppendWellFormedUtf8(std::string_view bytes, std::u16string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            out.push_back(lead);
            ++p;
            continue;
        }
        const std::size_t left = static_cast<std::size_t>(end - p);
        char32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && IsContinuation(p[1])) {
            cp = (lead & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            p += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && left >= 3 && IsContinuation(p[1]) &&
                   IsContinuation(p[2]) && !(lead == 0xE0 && p[1] < 0xA0) && !(lead == 0xED && p[1] > 0x9F)) {
            cp = (lead & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            p += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4 && left >= 4 && IsContinuation(p[1]) &&
                   IsContinuation(p[2]) && IsContinuation(p[3]) && !(lead == 0xF0 && p[1] < 0x90) &&
                   !(lead == 0xF4 && p[1] > 0x8F)) {
            cp = (lead & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
            p += 4;
        } else {
            return false;
        }
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    return true;
}

// One descriptor to UTF-16 for a code set, opened once for the process. A
// descriptor keeps a conversion state, so one conversion at a time uses it.
class Utf16Converter {
public:
    explicit Utf16Converter(const char* codeSet)
        : m_cd("UTF-16LE", codeSet), m_openError(errno), m_utf8(IsUtf8Name(codeSet) && m_cd.IsOpen()) {}

    std::optional<std::u16string> Convert(std::string_view bytes) {
        std::u16string out;
        if (!Convert(bytes, out)) return std::nullopt;
        return out;
    }

    // Into out, which keeps its storage.
    bool Convert(std::string_view bytes, std::u16string& out) {
        out.clear();
        if (!m_cd.IsOpen()) {
            if (m_openError == ENOMEM) return false;
            out = AsciiToUtf16(bytes);
            return true;
        }
        out.reserve(bytes.size());
        if (m_utf8) {
            if (AppendWellFormedUtf8(bytes, out)) return true;
            out.clear();
        }
        std::lock_guard lock(m_mutex);
        iconv(m_cd.Get(), nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        const bool done = RunIconv(
            m_cd.Get(), bytes, 1,
            [&out](const char* data, std::size_t size) { AppendUtf16Le(&out, data, size); },
            [&out] { out.push_back(kReplacement); });
        return done;
    }

private:
    std::mutex m_mutex;
    IconvHandle m_cd;
    int m_openError;
    const bool m_utf8;  // well-formed texts are read without iconv
};

// The converters made so far, by code set name; kept to the end of the process.
Utf16Converter& ConverterFor(std::string_view codeSet) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Utf16Converter>, std::less<>> converters;
    std::lock_guard lock(mutex);
    auto found = converters.find(codeSet);
    if (found == converters.end()) {
        std::string name(codeSet);
        auto converter = std::make_unique<Utf16Converter>(name.c_str());
        found = converters.emplace(std::move(name), std::move(converter)).first;
    }
    return *found->second;
}

// The ANSI code page, chosen once. It is never read from the locale again as
// texts convert: database drivers call setlocale as they connect (psqlODBC
// sets LC_CTYPE from the environment), and the names of one database must not
// read differently after another database was opened.
std::atomic<Utf16Converter*> g_ansiConverter{nullptr};

Utf16Converter& AnsiConverter() {
    Utf16Converter* converter = g_ansiConverter.load(std::memory_order_acquire);
    if (converter != nullptr) return *converter;
    // Never chosen: the locale of the first use decides, once.
    Utf16Converter* chosen = &ConverterFor(nl_langinfo(CODESET));
    Utf16Converter* expected = nullptr;
    if (!g_ansiConverter.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel))
        return *expected;
    return *chosen;
}

}  // namespace

std::optional<std::u16string> CodeSetToUtf16(const char* text, const char* codeSet) {
    try {
        const std::string_view bytes = text != nullptr ? std::string_view(text) : std::string_view();
        return ConverterFor(codeSet != nullptr ? codeSet : "").Convert(bytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::u16string> AnsiToUtf16(const char* text) {
    try {
        return AnsiConverter().Convert(text != nullptr ? std::string_view(text) : std::string_view());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool AnsiToUtf16(std::string_view text, std::u16string& out) {
    try {
        return AnsiConverter().Convert(text, out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void ChooseAnsiCodeSet() {
    g_ansiConverter.store(&ConverterFor(nl_langinfo(CODESET)), std::memory_order_release);
}

std::string Utf16ToCodeSet(std::u16string_view text, const char* codeSet) {
    IconvHandle cd(codeSet, "UTF-16LE");
    if (!cd.IsOpen()) throw std::invalid_argument(std::string("unknown code set: ") + codeSet);
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    std::string out;
    RunIconv(
        cd.Get(), bytes, sizeof(char16_t),
        [&out](const char* data, std::size_t size) { out.append(data, size); },
        [&out] { out.push_back('?'); });
    return out;
}

void UseEnvironmentLocale() {
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    ChooseAnsiCodeSet();
}
