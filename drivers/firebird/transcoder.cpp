/*
 * Converts text between character sets with iconv and maps Firebird's character set names and ids
 * to the names iconv knows. Convert gets its descriptor from Descriptor, which opens one per pair
 * of names and keeps it in m_descriptors until the Transcoder is destroyed. Descriptors carry
 * conversion state, so two conversions with the same pair must not overlap. The remaining
 * functions find the application's code set and move UTF-16 text between bytes and units.
 */
#include "drivers/firebird/transcoder.h"

#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>

namespace orvet::firebird {

namespace {

struct CharsetName {
    int id;
    const char* firebird;
    const char* iconv;
    int maxBytes;
};

// Firebird's RDB$CHARACTER_SETS ids of the sets telemetry databases use.
constexpr CharsetName kCharsets[] = {
    {0, "NONE", "", 1},           {1, "OCTETS", "", 1},
    {2, "ASCII", "ASCII", 1},     {3, "UNICODE_FSS", "UTF-8", 3},
    {4, "UTF8", "UTF-8", 4},      {21, "ISO8859_1", "ISO-8859-1", 1},
    {51, "WIN1250", "CP1250", 1}, {52, "WIN1251", "CP1251", 1},
    {53, "WIN1252", "CP1252", 1}, {63, "KOI8R", "KOI8-R", 1},
    {64, "KOI8U", "KOI8-U", 1},
};

// Folds only ASCII letters, by hand, so the result does not depend on the process locale:
// "win1251" matches "WIN1251".
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

const CharsetName* FindCharset(std::string_view firebirdCharset) {
    for (const CharsetName& c : kCharsets) {
        if (SameNameIgnoringCase(firebirdCharset, c.firebird)) return &c;
    }
    return nullptr;
}

// iconv_open signals failure with this value, not with a null pointer.
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

}  // namespace

// Works on a locale object of its own and so leaves the process's global locale alone. The name is
// copied into a string before freelocale, which may invalidate the text nl_langinfo_l returned.
std::string ApplicationCodeSet() {
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!locale) locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    if (!locale) return "ANSI_X3.4-1968";
    std::string codeSet = nl_langinfo_l(CODESET, locale);
    freelocale(locale);
    return codeSet;
}

std::string IconvNameOfCharset(std::string_view firebirdCharset) {
    const CharsetName* c = FindCharset(firebirdCharset);
    return c ? c->iconv : "";
}

std::string IconvNameOfCharsetId(int charsetId) {
    for (const CharsetName& c : kCharsets) {
        if (c.id == charsetId) return c.iconv;
    }
    return "";
}

// A name that is not in the table counts as one byte per character.
int MaxBytesPerChar(std::string_view firebirdCharset) {
    const CharsetName* c = FindCharset(firebirdCharset);
    return c ? c->maxBytes : 1;
}

Transcoder::~Transcoder() {
    for (auto& [names, descriptor] : m_descriptors) {
        if (descriptor != kNoDescriptor) iconv_close(descriptor);
    }
}

// A failed open is stored as well, so an unsupported pair is tried once and later calls get
// kNoDescriptor straight away.
iconv_t Transcoder::Descriptor(const std::string& from, const std::string& to) {
    const auto key = std::make_pair(from, to);
    auto found = m_descriptors.find(key);
    if (found == m_descriptors.end())
        found = m_descriptors.emplace(key, iconv_open(to.c_str(), from.c_str())).first;
    return found->second;
}

std::optional<std::string> Transcoder::Convert(std::string_view bytes, const std::string& from,
                                               const std::string& to, bool lossy) {
    // With equal names the bytes are returned as they are, without a check that they are valid in
    // that set.
    if (from == to || bytes.empty()) return std::string(bytes);
    iconv_t cd = Descriptor(from, to);
    if (cd == kNoDescriptor) return std::nullopt;
    // Puts the reused descriptor back into its initial state, as an earlier conversion may have
    // stopped midway.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* to_ = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &inLeft, &to_, &outLeft);
        // Appended before the error check, because iconv may have converted a good part before it
        // stopped. It also advances in and inLeft, so E2BIG just means another round: 20,000 bytes
        // of output take four full buffers and a last one of 3,616.
        out.append(buffer, sizeof buffer - outLeft);
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EILSEQ && lossy) {
            // A character the target lacks: put '?' in its place and go on
            // from the next one. Which it is depends on the source's units.
            const std::optional<std::string> mark = Convert("?", kUtf8, to, false);
            if (!mark) return std::nullopt;
            out += *mark;
            // One mark replaces one whole character: for the three UTF-8 bytes E2 82 AC, skip
            // grows from 1 to 3. The minimum keeps a last single byte of UTF-16 from pushing
            // inLeft below zero.
            const std::size_t unit = from == kUtf16 ? 2 : 1;
            std::size_t skip = std::min(unit, inLeft);
            if (from == kUtf8) {
                // Past the lead byte and its continuation bytes.
                while (skip < inLeft && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
            }
            in += skip;
            inLeft -= skip;
            continue;
        }
        return std::nullopt;  // EILSEQ not lossy, or EINVAL: a cut or broken input
    }
    return out;
}

// Copies the bytes, since a string's data need not be aligned for char16_t. An odd last byte is
// dropped: 5 bytes give 2 units.
std::u16string AsUtf16(const std::string& utf16Bytes) {
    std::u16string text(utf16Bytes.size() / 2, u'\0');
    std::memcpy(text.data(), utf16Bytes.data(), text.size() * 2);
    return text;
}

// The length is passed explicitly, so zero units inside the text are kept; the bytes stay in the
// machine's own order.
std::string Utf16Bytes(std::u16string_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

}  // namespace orvet::firebird
