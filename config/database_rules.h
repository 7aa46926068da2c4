// The rules a database entry obeys wherever it is edited: the configuration
// window's dialog and orvet-config apply the same ones, with the same texts.
#pragma once

#include <cstddef>

#include "model/records.h"
#include "platform/types.h"

// Names, logins and passwords hold 149 characters and a terminator.
inline constexpr std::size_t kMaxEntryText = kNameCapacity - 1;

// String table entries of the editing rules.
inline constexpr UINT kIdsEntryError = 61203;             // "Ошибка", the caption
inline constexpr UINT kIdsDataSourceAccessError = 61204;  // the catalogue could not be read
inline constexpr UINT kIdsDuplicateDatabase = 61279;      // another entry has that name

// True when another configured database than the one named oldName (empty for
// a new entry) already has this name. Takes the model lock.
[[nodiscard]] bool IsDuplicateDatabaseName(const WCHAR* name, const WCHAR* oldName);
