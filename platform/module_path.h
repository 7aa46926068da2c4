// The path of the running executable, as GetModuleFileNameW gives it.
#pragma once

#include <string>

#include "platform/types.h"

// The program is one executable, so every module handle (null included) stands
// for it. The path is the one the program was started by (ModulePath), as on
// Windows, where a link to the executable is not resolved. Copies the path into buffer (size units) and returns its length; a
// buffer too small gets the path cut to size-1 units and a NUL, and the result
// is size (as on Windows since Vista). 0 on failure or for a size of 0.
DWORD GetModuleFileNameW(HINSTANCE module, WCHAR* buffer, DWORD size);

// The executable's full path with every link resolved; empty when it cannot be
// found.
std::u16string ExecutablePath();

// Remembers the path the program was started by (argv[0]). Only an absolute
// path that leads to this very executable counts: a package registers a link in
// the configuration's folder, and the configuration follows the registered path.
void RememberStartPath(const char* argv0);

// The remembered start path, else ExecutablePath().
std::u16string ModulePath();
