// The crash report. When a thread of the process dies of a fault (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGTRAP), a text report is appended to the file
// beside the executable named after it with the extension "RPT", and then the
// handler that was there before runs; the process still ends by the signal.
//
// One global object, constructed during static initialisation, installs the
// handlers; its destruction at exit puts the previous ones back. Everything the
// handler touches is static and it calls only async-signal-safe functions.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

// Exception codes of the report: the Windows codes of the same faults.
enum ExceptionCodeValue : DWORD {
    EXCEPTION_GUARD_PAGE = 0x80000001u,
    EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u,
    EXCEPTION_BREAKPOINT = 0x80000003u,
    EXCEPTION_SINGLE_STEP = 0x80000004u,
    EXCEPTION_ACCESS_VIOLATION = 0xC0000005u,
    EXCEPTION_IN_PAGE_ERROR = 0xC0000006u,
    EXCEPTION_INVALID_HANDLE = 0xC0000008u,
    EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du,
    EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025u,
    EXCEPTION_INVALID_DISPOSITION = 0xC0000026u,
    EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu,
    EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008Du,
    EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu,
    EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu,
    EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u,
    EXCEPTION_FLT_OVERFLOW = 0xC0000091u,
    EXCEPTION_FLT_STACK_CHECK = 0xC0000092u,
    EXCEPTION_FLT_UNDERFLOW = 0xC0000093u,
    EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u,
    EXCEPTION_INT_OVERFLOW = 0xC0000095u,
    EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u,
    EXCEPTION_STACK_OVERFLOW = 0xC00000FDu,
};

// A signal that no code of the table stands for (one sent with kill or raise,
// or an si_code the table has no entry for) gets a code of its own:
// 0xE0000000 | signal << 16 | the low 16 bits of si_code.
inline constexpr DWORD kSignalExceptionBase = 0xE0000000u;
constexpr DWORD MakeSignalExceptionCode(int signal, int code) {
    return kSignalExceptionBase | (static_cast<DWORD>(signal & 0xFF) << 16) |
           (static_cast<DWORD>(code) & 0xFFFFu);
}

// Verdicts of OnUnhandledException.
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;      // end the process by the signal
inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;  // return from the handler

// What a filter gets to see of one crash.
struct CrashExceptionRecord {
    DWORD ExceptionCode = 0;
    std::uint64_t ExceptionAddress = 0;  // the instruction pointer at the fault
};
struct CrashExceptionPointers {
    CrashExceptionRecord* ExceptionRecord = nullptr;
    ucontext_t* ContextRecord = nullptr;
    int nSignal = 0;
    siginfo_t* pSignalInfo = nullptr;
};

class CCrashLog {
public:
    // Installs the handlers (once per process) and computes the paths.
    CCrashLog();
    // Puts back the handlers that were there before.
    ~CCrashLog();
    CCrashLog(const CCrashLog&) = delete;
    CCrashLog& operator=(const CCrashLog&) = delete;

    // Writes the report, then runs the previous handler. EXCEPTION_CONTINUE_SEARCH
    // lets the process end by the signal.
    static LONG OnUnhandledException(CrashExceptionPointers* info);
    static void WriteCrashReport(CrashExceptionPointers* info);
    // The file-information block: the executable, the report file's times and
    // the product's fixed version information.
    static void WriteModuleInfo();
    // The name of a code of the table, or a description of any other code.
    static const WCHAR* ExceptionCodeName(DWORD code);
    // The loaded ELF image that holds address: its path into module (capacity
    // units), the number of its PT_LOAD segment that holds the address (from 1)
    // and the offset into that segment. FALSE, with section 0 and offset 0, for
    // an address in no image.
    static BOOL AddressToSection(std::uint64_t address, WCHAR* module, DWORD capacity, DWORD& section,
                                 std::uint64_t& offset);
    // The call stack by the frame-pointer chain from the context's RIP and RBP.
    static void WriteFrameChain(const ucontext_t* context);

    // The exception code for a signal and its si_code.
    static DWORD ExceptionCodeFromSignal(int signal, const siginfo_t* info, const ucontext_t* context);
    // Gives the calling thread an alternate signal stack, so that its stack
    // overflow can be reported. The main thread gets one at construction;
    // other threads get one when they call this (once is enough). Every other
    // fault is reported on any thread, prepared or not.
    static void PrepareThread();
    // The report file path for an executable path: the extension of the file
    // name (a dot followed by at least three characters) becomes "RPT", a name
    // without one gets ".RPT" appended. False when it does not fit.
    static bool MakeReportPath(const char* executable, char* report, std::size_t capacity);

private:
    static void HandleSignal(int signal, siginfo_t* info, void* context);
    static void EndBySignal(int signal);
    static LONG RunPreviousHandler(CrashExceptionPointers* info);
    static void WriteRegisters(const ucontext_t* context);
    static void WriteFileTime(const WCHAR* label, std::int64_t unixSeconds);
    static void ComputePaths();

    static constexpr std::size_t kPathCapacity = 4096;  // PATH_MAX
    static constexpr std::size_t kMessageCapacity = 1024;
    static constexpr int kCrashSignals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

    static const CCrashLog* s_pInstaller;  // the object that installed the handlers
    static bool s_bReporting;              // a report is being written: module lookups share one snapshot
    static struct sigaction s_previous[5];
    static char s_szReportPath[kPathCapacity];         // UTF-8, as the kernel takes it
    static WCHAR s_szModulePath[kPathCapacity];        // the executable, as written in the report
    static WCHAR s_szMessageBuffer[kMessageCapacity];  // descriptions of codes outside the table
};
