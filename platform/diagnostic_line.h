// One line on standard error for the operator (the journal under systemd),
// written whole so that lines of two threads never interleave.
#pragma once

#include <string_view>

void WriteDiagnosticLine(std::u16string_view text);
