// The commands of orvet-config over Orvet.cfg. The edits run through the same
// code as the configuration window's: its frame's save (reachability of every
// database, then the atomic write) and the dialog's name rules, with the
// string table's messages on standard error.
#pragma once

#include "app/config_tool/arguments.h"

enum class ToolExit : int { kDone = 0, kRefused = 1, kWrongLine = 2 };

[[nodiscard]] ToolExit RunConfigCommand(const ConfigToolRequest& request);
