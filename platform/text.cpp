#include "platform/text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Appends to a bounded buffer; remembers how much was written.
class BoundedWriter {
public:
    BoundedWriter(WCHAR* dst, std::size_t capacity) : m_dst(dst), m_capacity(capacity) {}

    void Put(WCHAR c) {
        if (m_capacity != 0 && m_length + 1 < m_capacity) m_dst[m_length++] = c;
    }
    void Put(const WCHAR* text, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) Put(text[i]);
    }
    void Pad(std::size_t count, WCHAR fill) {
        for (std::size_t i = 0; i < count; ++i) Put(fill);
    }
    int Finish() {
        if (m_capacity != 0) m_dst[m_length] = 0;
        return static_cast<int>(m_length);
    }

private:
    WCHAR* m_dst;
    std::size_t m_capacity;
    std::size_t m_length = 0;
};

struct FieldSpec {
    bool leftAlign = false;
    bool zeroPad = false;
    std::size_t width = 0;
};

void PutField(BoundedWriter& out, const FieldSpec& plan, const WCHAR* text, std::size_t length) {
    const std::size_t padding = plan.width > length ? plan.width - length : 0;
    if (!plan.leftAlign) out.Pad(padding, plan.zeroPad ? u'0' : u' ');
    out.Put(text, length);
    if (plan.leftAlign) out.Pad(padding, u' ');
}

// Digits of an unsigned number in the given base, most significant first.
std::size_t UnsignedDigits(unsigned long long value, unsigned base, bool upper, WCHAR* digits) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    WCHAR reversed[32];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<WCHAR>(symbols[value % base]);
        value /= base;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
    return count;
}

void PutSigned(BoundedWriter& out, FieldSpec plan, long long value) {
    WCHAR digits[33];
    const bool negative = value < 0;
    const unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    std::size_t count = UnsignedDigits(magnitude, 10, false, digits);
    if (!negative) {
        PutField(out, plan, digits, count);
        return;
    }
    if (plan.zeroPad && !plan.leftAlign) {
        out.Put(u'-');
        if (plan.width > 0) --plan.width;
        PutField(out, plan, digits, count);
        return;
    }
    WCHAR signedDigits[34];
    signedDigits[0] = u'-';
    std::memcpy(signedDigits + 1, digits, count * sizeof(WCHAR));
    PutField(out, plan, signedDigits, count + 1);
}

// The length of a text, or `limit` if it is longer.
std::size_t ScalarLengthWithin(const WCHAR* text, std::size_t limit) {
    std::size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

#if defined(__SSE2__)
// Names are walked many times a tag on a load, so eight units are looked at a
// time: an aligned block never crosses into another page, and the first holds
// the text's first unit (units are two-byte aligned). The sanitizers would take
// the block's units beyond the terminator for reads of the text.
__attribute__((no_sanitize("address", "thread"))) std::size_t LengthWithin(const WCHAR* text,
                                                                           std::size_t limit) {
    constexpr std::size_t kBlock = sizeof(__m128i);
    const __m128i zero = _mm_setzero_si128();
    const auto offset = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(text) % kBlock);
    if (offset % sizeof(WCHAR) != 0) return ScalarLengthWithin(text, limit);  // units astride the lanes
    const char* const start = reinterpret_cast<const char*>(text);
    const char* block = start - offset;
    unsigned skipped = offset;  // bytes of the block before the text
    for (;;) {
        const __m128i units = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
        const unsigned found =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, zero))) & (~0u << skipped);
        if (found != 0) {
            const auto length =
                static_cast<std::size_t>(block + __builtin_ctz(found) - start) / sizeof(WCHAR);
            return length < limit ? length : limit;
        }
        block += kBlock;
        skipped = 0;
        if (static_cast<std::size_t>(block - start) / sizeof(WCHAR) >= limit) return limit;
    }
}
#else
std::size_t LengthWithin(const WCHAR* text, std::size_t limit) {
    return ScalarLengthWithin(text, limit);
}
#endif

}  // namespace

// Lower-case of one UTF-16 unit for ASCII and the basic Cyrillic letters, which
// is what item and data-source names in this product are made of.
char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);  // А..Я
    if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);  // Ѐ..Џ
    return c;
}

std::size_t TextLength(const WCHAR* text) {
    return text == nullptr ? 0 : LengthWithin(text, SIZE_MAX);
}

bool CopyText(WCHAR* dst, std::size_t capacity, const WCHAR* src) {
    if (dst == nullptr || capacity == 0) return false;
    const std::size_t length = src == nullptr ? 0 : LengthWithin(src, capacity - 1);
    if (length != 0) std::memcpy(dst, src, length * sizeof(WCHAR));
    dst[length] = 0;
    return src == nullptr || src[length] == 0;
}

bool TextEquals(const WCHAR* a, const WCHAR* b) {
    if (a == nullptr) a = u"";
    if (b == nullptr) b = u"";
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

bool TextEqualsNoCase(const WCHAR* a, const WCHAR* b) {
    if (a == nullptr) a = u"";
    if (b == nullptr) b = u"";
    for (; *a != 0 && FoldCase(*a) == FoldCase(*b); ++a, ++b) {
    }
    return FoldCase(*a) == FoldCase(*b);
}

bool TextContains(const WCHAR* haystack, const WCHAR* needle) {
    if (needle == nullptr || *needle == 0) return true;
    if (haystack == nullptr) return false;
    return std::u16string_view(haystack).find(needle) != std::u16string_view::npos;
}

int FormatText(WCHAR* dst, std::size_t capacity, const WCHAR* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int written = FormatTextV(dst, capacity, format, args);
    va_end(args);
    return written;
}

int FormatTextV(WCHAR* dst, std::size_t capacity, const WCHAR* format, std::va_list args) {
    BoundedWriter out(dst, capacity);
    if (format == nullptr) return out.Finish();
    for (const WCHAR* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            out.Put(*p);
            continue;
        }
        ++p;
        FieldSpec plan;
        for (;; ++p) {
            if (*p == u'-') {
                plan.leftAlign = true;
            } else if (*p == u'0') {
                plan.zeroPad = true;
            } else {
                break;
            }
        }
        while (*p >= u'0' && *p <= u'9') plan.width = plan.width * 10 + static_cast<std::size_t>(*p++ - u'0');
        bool isLong = false;
        while (*p == u'l' || *p == u'h') isLong = isLong || *p++ == u'l';
        WCHAR digits[33];
        switch (*p) {
            case u's': {
                const WCHAR* text = va_arg(args, const WCHAR*);
                if (text == nullptr) text = u"(null)";
                PutField(out, plan, text, TextLength(text));
                break;
            }
            case u'd':
            case u'i':
                PutSigned(out, plan, isLong ? va_arg(args, long) : va_arg(args, int));
                break;
            case u'u': {
                const unsigned long long v = isLong ? va_arg(args, unsigned long) : va_arg(args, unsigned);
                PutField(out, plan, digits, UnsignedDigits(v, 10, false, digits));
                break;
            }
            case u'X':
            case u'x': {
                const unsigned long long v = isLong ? va_arg(args, unsigned long) : va_arg(args, unsigned);
                PutField(out, plan, digits, UnsignedDigits(v, 16, *p == u'X', digits));
                break;
            }
            case u'c': {
                const WCHAR c = static_cast<WCHAR>(va_arg(args, int));
                PutField(out, plan, &c, 1);
                break;
            }
            case u'%':
                out.Put(u'%');
                break;
            case 0:
                return out.Finish();
            default:  // unknown conversion: shown as written
                out.Put(u'%');
                out.Put(*p);
                break;
        }
    }
    return out.Finish();
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string result;
    result.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07;
            extra = 3;
        } else {
            result.push_back(kReplacement);
            ++i;
            continue;
        }
        if (i + extra >= utf8.size()) {  // sequence cut off by the end
            result.push_back(kReplacement);
            ++i;
            continue;
        }
        bool valid = true;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                extra = k - 1;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        const bool overlong =
            (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        if (!valid || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            result.push_back(kReplacement);
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return result;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string result;
    result.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            result.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return result;
}

std::string Utf16ToUtf8(const WCHAR* utf16) {
    return Utf16ToUtf8(std::u16string_view(utf16 ? utf16 : u""));
}
