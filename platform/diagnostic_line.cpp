#include "platform/diagnostic_line.h"

#include <cstdio>
#include <string>

#include "platform/text.h"

void WriteDiagnosticLine(std::u16string_view text) {
    const std::string line = "orvet-opcserver: " + Utf16ToUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
