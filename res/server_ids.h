// Identifiers that the server owns: class ids, ProgIDs and the file it reads.
#pragma once

#include "platform/guid.h"

// {3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}
inline constexpr CLSID CLSID_DAServer = {
    0x3F9A2C61, 0x7B4E, 0x4D8A, {0x9E, 0x15, 0xC2, 0xB6, 0xA0, 0xD4, 0x7E, 0x3B}};
// {8D41E7B2-05C9-4F63-A7D8-1B3E9F62C0A4}
inline constexpr CLSID CLSID_HDAServer = {
    0x8D41E7B2, 0x05C9, 0x4F63, {0xA7, 0xD8, 0x1B, 0x3E, 0x9F, 0x62, 0xC0, 0xA4}};

// The configuration-mode mutex is named by the DA class id, mixed case as written.
inline constexpr const WCHAR* kConfigModeMutexName = u"{3F9A2C61-7B4E-4d8a-9E15-C2B6A0D47E3B}";
inline constexpr const WCHAR* kHDAProgID = u"Varn.OPC.HDA.Orvet";
inline constexpr const WCHAR* kApplicationRegistryKey = u"Varn.OPC.HDA.Orvet_1.0";
inline constexpr const WCHAR* kConfigFileName = u"Orvet.cfg";
