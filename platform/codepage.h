// The "ANSI code page" of this system: the code set of the process locale as
// the program starts (nl_langinfo(CODESET) once it has called
// setlocale(LC_ALL, "")), chosen once and converted with iconv. Telemetry
// databases in Russian are often CP1251. One iconv descriptor per code set
// serves the whole process; conversions are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text of the ANSI code page as UTF-16. A null text converts as empty.
// Every byte that does not form a character becomes one U+FFFD and the
// conversion goes on; nullopt only when memory is short.
std::optional<std::u16string> AnsiToUtf16(const char* text);
// The same for bytes that need no terminator, into out, whose storage is
// reused: a loop of conversions allocates only as out grows. False only when
// memory is short.
bool AnsiToUtf16(std::string_view text, std::u16string& out);

// The same for a named iconv code set ("CP1251", "UTF-8", ...). A code set that
// iconv does not know is read as ASCII: bytes above 0x7F become U+FFFD.
std::optional<std::u16string> CodeSetToUtf16(const char* text, const char* codeSet);

// UTF-16 to a named code set, for tests and fixtures that must write such bytes
// (a CP1251 catalogue, say). A character the code set lacks, or a lone
// surrogate, becomes '?'. Throws std::invalid_argument for an unknown code set.
std::string Utf16ToCodeSet(std::u16string_view text, const char* codeSet);

// Takes the code set of the current locale as the ANSI code page from now on,
// whatever setlocale calls follow. Until it is first called, the locale of the
// first conversion decides.
void ChooseAnsiCodeSet();

// Takes the locale of the environment for the process and chooses its code set.
// A process started without any locale (plain ASCII) reads database texts as
// UTF-8 instead, since telemetry names are never plain ASCII.
void UseEnvironmentLocale();
