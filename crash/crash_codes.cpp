// Signals and their si_code as the exception codes of the report, and the
// names written for them.
#include <signal.h>
#include <ucontext.h>

#include "crash/crash_log.h"
#include "crash/crash_text.h"
#include "crash/crash_thread_stack.h"

WCHAR CCrashLog::s_szMessageBuffer[kMessageCapacity];

namespace {

struct CodeName {
    DWORD code;
    const WCHAR* name;
};

constexpr CodeName kCodeNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, u"ACCESS_VIOLATION"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, u"DATATYPE_MISALIGNMENT"},
    {EXCEPTION_BREAKPOINT, u"BREAKPOINT"},
    {EXCEPTION_SINGLE_STEP, u"SINGLE_STEP"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, u"ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, u"FLT_DENORMAL_OPERAND"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, u"FLT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_INEXACT_RESULT, u"FLT_INEXACT_RESULT"},
    {EXCEPTION_FLT_INVALID_OPERATION, u"FLT_INVALID_OPERATION"},
    {EXCEPTION_FLT_OVERFLOW, u"FLT_OVERFLOW"},
    {EXCEPTION_FLT_STACK_CHECK, u"FLT_STACK_CHECK"},
    {EXCEPTION_FLT_UNDERFLOW, u"FLT_UNDERFLOW"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, u"INT_DIVIDE_BY_ZERO"},
    {EXCEPTION_INT_OVERFLOW, u"INT_OVERFLOW"},
    {EXCEPTION_PRIV_INSTRUCTION, u"PRIV_INSTRUCTION"},
    {EXCEPTION_IN_PAGE_ERROR, u"IN_PAGE_ERROR"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, u"ILLEGAL_INSTRUCTION"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, u"NONCONTINUABLE_EXCEPTION"},
    {EXCEPTION_STACK_OVERFLOW, u"STACK_OVERFLOW"},
    {EXCEPTION_INVALID_DISPOSITION, u"INVALID_DISPOSITION"},
    {EXCEPTION_GUARD_PAGE, u"GUARD_PAGE"},
    {EXCEPTION_INVALID_HANDLE, u"INVALID_HANDLE"},
};

struct SignalName {
    int signal;
    const WCHAR* name;
};
constexpr SignalName kSignalNames[] = {
    {SIGSEGV, u"SIGSEGV"}, {SIGBUS, u"SIGBUS"},   {SIGILL, u"SIGILL"},
    {SIGFPE, u"SIGFPE"},   {SIGTRAP, u"SIGTRAP"}, {SIGABRT, u"SIGABRT"},
};

// Where a signal not raised by the processor came from.
struct SourceName {
    int code;
    const WCHAR* name;
};
constexpr SourceName kSourceNames[] = {
    {SI_USER, u"SI_USER"},   {SI_TKILL, u"SI_TKILL"},     {SI_QUEUE, u"SI_QUEUE"}, {SI_TIMER, u"SI_TIMER"},
    {SI_MESGQ, u"SI_MESGQ"}, {SI_ASYNCIO, u"SI_ASYNCIO"}, {SI_SIGIO, u"SI_SIGIO"}, {SI_KERNEL, u"SI_KERNEL"},
};

const WCHAR* SignalNameOf(int signal) {
    for (const SignalName& entry : kSignalNames)
        if (entry.signal == signal) return entry.name;
    return u"";
}

const WCHAR* SourceNameOf(int code) {
    for (const SourceName& entry : kSourceNames)
        if (entry.code == code) return entry.name;
    return u"";
}

// x86 exception vectors that carry floating-point faults.
constexpr greg_t kX87FaultTrap = 16;
constexpr greg_t kSimdFaultTrap = 19;
// Exception flags of the x87 status word and of MXCSR.
constexpr unsigned kFlagInvalid = 0x01, kFlagDenormal = 0x02, kFlagUnderflow = 0x10, kFlagStackFault = 0x40;

// The unmasked exception flags that raised the fault, as the kernel works them out.
unsigned RaisedFloatFlags(const ucontext_t* context, bool* x87) {
    *x87 = false;
    if (!context || !context->uc_mcontext.fpregs) return 0;
    const auto* fpu = context->uc_mcontext.fpregs;
    greg_t trap = context->uc_mcontext.gregs[REG_TRAPNO];
    if (trap == kX87FaultTrap) {
        *x87 = true;
        return fpu->swd & ~fpu->cwd & 0x3F;
    }
    if (trap == kSimdFaultTrap) return fpu->mxcsr & ~(fpu->mxcsr >> 7) & 0x3F;
    return 0;
}

DWORD FloatExceptionCode(int code, const ucontext_t* context) {
    bool x87 = false;
    unsigned flags = RaisedFloatFlags(context, &x87);
    switch (code) {
        case FPE_INTDIV:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF:
            return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV:
            return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF:
            return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTRES:
            return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTSUB:
            return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        // The kernel folds a denormal operand into underflow and an x87 stack
        // fault into an invalid operation; the saved flags tell them apart.
        case FPE_FLTUND:
            return (flags & kFlagDenormal) && !(flags & kFlagUnderflow) ? EXCEPTION_FLT_DENORMAL_OPERAND
                                                                        : EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTINV:
            return x87 && (flags & kFlagInvalid) && (context->uc_mcontext.fpregs->swd & kFlagStackFault)
                       ? EXCEPTION_FLT_STACK_CHECK
                       : EXCEPTION_FLT_INVALID_OPERATION;
        default:
            return MakeSignalExceptionCode(SIGFPE, code);
    }
}

DWORD SegvExceptionCode(const siginfo_t* info, const ucontext_t* context) {
    switch (info->si_code) {
        case SEGV_MAPERR:
        case SEGV_ACCERR: {
            auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
            auto stackPointer = context ? static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP])
                                        : std::uintptr_t{0};
            if (context && crash_thread_stack::IsStackOverflow(fault, stackPointer))
                return EXCEPTION_STACK_OVERFLOW;
            return EXCEPTION_ACCESS_VIOLATION;
        }
        case SEGV_BNDERR:
            return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default:
            return EXCEPTION_ACCESS_VIOLATION;  // protection keys, general protection (SI_KERNEL)
    }
}

DWORD IllegalExceptionCode(int code) {
    switch (code) {
        case ILL_PRVOPC:
        case ILL_PRVREG:
            return EXCEPTION_PRIV_INSTRUCTION;
        default:
            return EXCEPTION_ILLEGAL_INSTRUCTION;
    }
}

DWORD TrapExceptionCode(int code) {
    switch (code) {
        case TRAP_BRKPT:
        case SI_KERNEL:
            return EXCEPTION_BREAKPOINT;  // int3 arrives as SI_KERNEL on x86-64
        case TRAP_TRACE:
        case TRAP_BRANCH:
        case TRAP_HWBKPT:
            return EXCEPTION_SINGLE_STEP;
        default:
            return MakeSignalExceptionCode(SIGTRAP, code);
    }
}

}  // namespace

DWORD CCrashLog::ExceptionCodeFromSignal(int signal, const siginfo_t* info, const ucontext_t* context) {
    int code = info ? info->si_code : SI_USER;
    // Sent rather than raised by a fault: no exception of the table happened.
    if (code <= 0) return MakeSignalExceptionCode(signal, code);
    switch (signal) {
        case SIGSEGV:
            return SegvExceptionCode(info, context);
        case SIGBUS:
            return code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT : EXCEPTION_IN_PAGE_ERROR;
        case SIGILL:
            return IllegalExceptionCode(code);
        case SIGFPE:
            return FloatExceptionCode(code, context);
        case SIGTRAP:
            return TrapExceptionCode(code);
        default:
            return MakeSignalExceptionCode(signal, code);
    }
}

const WCHAR* CCrashLog::ExceptionCodeName(DWORD code) {
    for (const CodeName& entry : kCodeNames)
        if (entry.code == code) return entry.name;
    // There is no system message table to ask; a code of our own tells the
    // signal and where it came from.
    if ((code & 0xFF000000u) == kSignalExceptionBase) {
        int signal = static_cast<int>((code >> 16) & 0xFF);
        int source = static_cast<std::int16_t>(code & 0xFFFF);
        const WCHAR* sourceName = SourceNameOf(source);
        crash_text::Format(s_szMessageBuffer, kMessageCapacity,
                           u"Unknown exception (signal %d %s, code %d%s%s)", signal, SignalNameOf(signal),
                           source, sourceName[0] ? u" " : u"", sourceName);
    } else {
        crash_text::Format(s_szMessageBuffer, kMessageCapacity, u"Unknown exception");
    }
    return s_szMessageBuffer;
}
