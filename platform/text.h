// UTF-16 text: bounded copies into fixed buffers, exact comparisons, a small
// printf-style formatter, and CString, the growable text of the framework.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/types.h"

// Length in units of a NUL-terminated text; 0 for null.
std::size_t TextLength(const WCHAR* text);

// Copies at most capacity-1 units and always terminates; null copies as empty.
// Returns false when the source had to be cut.
bool CopyText(WCHAR* dst, std::size_t capacity, const WCHAR* src);
template <std::size_t N>
bool CopyText(WCHAR (&dst)[N], const WCHAR* src) {
    return CopyText(dst, N, src);
}
template <std::size_t N>
bool CopyText(WCHAR (&dst)[N], std::u16string_view src) {
    return CopyText(dst, N, std::u16string(src).c_str());
}

// Exact, case-sensitive comparison of whole texts (null equals empty).
bool TextEquals(const WCHAR* a, const WCHAR* b);
// Lower-case of one UTF-16 unit: ASCII A-Z, Cyrillic А-Я and Ѐ-Џ; every other
// unit is its own.
char16_t FoldCase(char16_t c);
// Case-insensitive comparison of whole texts, as _wcsicmp in the C locale
// extended to Cyrillic letters.
bool TextEqualsNoCase(const WCHAR* a, const WCHAR* b);
// Case-sensitive substring search; an empty needle occurs in every text.
bool TextContains(const WCHAR* haystack, const WCHAR* needle);

// Bounded printf-style formatting into a fixed buffer, as wnsprintf does.
// Conversions: %s (const WCHAR*), %d %i (int), %u (unsigned), %X %x (unsigned),
// %c (WCHAR as int), %% ; flags '0' and '-' and a field width are honoured;
// 'l' and 'h' length modifiers are accepted and ignored. The result is cut to
// capacity-1 units and always terminated; returns the number of units written.
int FormatText(WCHAR* dst, std::size_t capacity, const WCHAR* format, ...);
int FormatTextV(WCHAR* dst, std::size_t capacity, const WCHAR* format, std::va_list args);
template <std::size_t N>
int FormatText(WCHAR (&dst)[N], const WCHAR* format, auto... args) {
    return FormatText(static_cast<WCHAR*>(dst), N, format, args...);
}

// UTF-8 <-> UTF-16 (invalid input becomes U+FFFD).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
std::string Utf16ToUtf8(const WCHAR* utf16);

// The framework's string: owns its text, converts to a NUL-terminated pointer.
class CString {
public:
    CString() = default;
    CString(const WCHAR* text) : m_text(text ? text : u"") {}  // NOLINT: implicit like MFC
    CString(std::u16string text) : m_text(std::move(text)) {}  // NOLINT
    CString(std::u16string_view text) : m_text(text) {}        // NOLINT

    operator const WCHAR*() const { return m_text.c_str(); }  // NOLINT: as LPCTSTR
    const WCHAR* c_str() const { return m_text.c_str(); }
    const std::u16string& str() const { return m_text; }
    std::size_t GetLength() const { return m_text.size(); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }

    CString& operator=(const WCHAR* text) {
        m_text = text ? text : u"";
        return *this;
    }
    CString& operator+=(std::u16string_view text) {
        m_text += text;
        return *this;
    }
    bool operator==(const CString& other) const { return m_text == other.m_text; }
    bool operator==(const WCHAR* other) const { return TextEquals(m_text.c_str(), other); }

private:
    std::u16string m_text;
};
