// Text conversions between the Firebird character sets, UTF-16 (SQLWCHAR) and
// the code set of the application's locale. Each Transcoder owns its iconv
// descriptors, so no conversion depends on the process's setlocale state
// (another driver in the same process may change it at any time).
#pragma once

#include <iconv.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvet::firebird {

inline constexpr char kUtf16[] = "UTF-16LE";
inline constexpr char kUtf8[] = "UTF-8";

// The code set of the locale the environment names (LC_ALL, LC_CTYPE, LANG),
// read without touching the global locale; "ANSI_X3.4-1968" for "C".
std::string ApplicationCodeSet();

// The iconv name of a Firebird character set (connection or column), or ""
// for NONE and OCTETS, whose bytes have no known code set.
std::string IconvNameOfCharset(std::string_view firebirdCharset);
std::string IconvNameOfCharsetId(int charsetId);
// Bytes a character may take in a Firebird character set (1 for unknown).
int MaxBytesPerChar(std::string_view firebirdCharset);

class Transcoder {
public:
    Transcoder() = default;
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // Converts bytes between iconv code sets; nullopt when the input is not
    // valid in `from`. Characters that `to` lacks become '?' when lossy is
    // set, else the conversion fails.
    std::optional<std::string> Convert(std::string_view bytes, const std::string& from, const std::string& to,
                                       bool lossy = true);

private:
    iconv_t Descriptor(const std::string& from, const std::string& to);
    std::map<std::pair<std::string, std::string>, iconv_t> m_descriptors;
};

std::u16string AsUtf16(const std::string& utf16Bytes);
std::string Utf16Bytes(std::u16string_view text);

}  // namespace orvet::firebird
