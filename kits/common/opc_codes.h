// Result codes, qualities and flags of the OPC DA and HDA interfaces, shared by
// the kits, the callbacks that answer them and the network front.
#pragma once

#include "platform/types.h"

// OPC DA results.
inline constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHResult(0xC0040001u);
inline constexpr HRESULT OPC_E_BADTYPE = MakeHResult(0xC0040004u);
inline constexpr HRESULT OPC_E_PUBLIC = MakeHResult(0xC0040005u);
inline constexpr HRESULT OPC_E_BADRIGHTS = MakeHResult(0xC0040006u);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHResult(0xC0040007u);
inline constexpr HRESULT OPC_E_INVALIDITEMID = MakeHResult(0xC0040008u);
inline constexpr HRESULT OPC_E_INVALIDFILTER = MakeHResult(0xC0040009u);
inline constexpr HRESULT OPC_E_DUPLICATENAME = MakeHResult(0xC004000Cu);
inline constexpr HRESULT OPC_E_INVALID_PID = MakeHResult(0xC0040203u);
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHResult(0x0004000Du);

// OPC HDA results.
inline constexpr HRESULT OPC_E_MAXEXCEEDED = MakeHResult(0xC0041001u);
inline constexpr HRESULT OPC_S_NODATA = MakeHResult(0x40041002u);
inline constexpr HRESULT OPC_S_MOREDATA = MakeHResult(0x40041003u);
inline constexpr HRESULT OPC_E_INVALIDAGGREGATE = MakeHResult(0xC0041004u);
inline constexpr HRESULT OPC_E_UNKNOWNATTRID = MakeHResult(0xC0041008u);
inline constexpr HRESULT OPC_E_NOT_AVAIL = MakeHResult(0xC0041009u);
inline constexpr HRESULT OPC_E_INVALIDATTRID = MakeHResult(0xC004100Cu);

// The connection to the kit is gone (the kit stopped or asked its clients to leave).
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);

// This system's own (FACILITY_ITF): the item's archive could not be read (the
// database refused the login, went away, or failed the query), as distinct
// from an archive that has no data in the range.
inline constexpr HRESULT E_ARCHIVE_UNREADABLE = MakeHResult(0x80040301u);

// OPC DA qualities (low byte of a quality word).
enum : WORD {
    OPC_QUALITY_BAD = 0x00,
    OPC_QUALITY_UNCERTAIN = 0x40,
    OPC_QUALITY_GOOD = 0xC0,
    OPC_QUALITY_MASK = 0xC0,
};

// OPC DA access rights.
enum : WORD {
    OPC_READABLE = 1,
    OPC_WRITEABLE = 2,
};

// OPC DA data sources of a read.
enum : DWORD {
    OPC_DS_CACHE = 1,
    OPC_DS_DEVICE = 2,
};

// OPC DA server states, as GetServerState reports them.
enum : DWORD {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
};

// OPC HDA quality flags (high word of an HDA quality; the low byte is the DA quality).
enum : DWORD {
    OPCHDA_EXTRADATA = 0x00010000,
    OPCHDA_INTERPOLATED = 0x00020000,
    OPCHDA_RAW = 0x00040000,
    OPCHDA_CALCULATED = 0x00080000,
    OPCHDA_NOBOUND = 0x00100000,
    OPCHDA_NODATA = 0x00200000,
    OPCHDA_DATALOST = 0x00400000,
    OPCHDA_CONVERSION = 0x00800000,
    OPCHDA_PARTIAL = 0x01000000,
};

// OPC HDA attribute and aggregate ids the system uses.
enum : DWORD {
    OPCHDA_DATA_TYPE = 1,
    OPCHDA_COUNT = 5,
};
