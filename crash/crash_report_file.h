// The report file while one report is written: opened for appending under an
// exclusive lock, lines formatted into a static buffer and written whole. Below
// every part of the report, so each writes its lines without calling back into
// the handler. Async-signal-safe throughout.
#pragma once

#include "platform/types.h"

namespace crash_report {

// Opens (creates) the report for appending; false when it cannot, or when
// another process holds it for a report of its own.
bool Open(const char* path);
// Writes the report through to disk and closes it.
void Close();
// The open report's descriptor, or -1.
int Handle();
// Formats into a 1024-unit buffer and appends it to the open report; the
// number of units written (0 with no report open).
int Line(const WCHAR* format, ...);

}  // namespace crash_report
