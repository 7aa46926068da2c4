// Installation of the crash handlers, the report file and the report itself.
#include "crash/crash_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>

#include "crash/crash_clock.h"
#include "crash/crash_memory.h"
#include "crash/crash_report_file.h"
#include "crash/crash_text.h"
#include "crash/crash_thread_stack.h"
#include "platform/thread.h"

// UTF-16 units are written as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the report is UTF-16LE");

const CCrashLog* CCrashLog::s_pInstaller = nullptr;
struct sigaction CCrashLog::s_previous[5];
char CCrashLog::s_szReportPath[kPathCapacity];

namespace {

// One thread writes a report at a time: two threads crashing together would
// otherwise mix their lines in the shared buffers and in the file.
std::atomic<pid_t> g_reportOwner{0};
constexpr int kOwnerWaitSteps = 500;  // 10 ms each
static_assert(std::atomic<pid_t>::is_always_lock_free);

bool AcquireReport() {
    pid_t self = gettid();
    for (int step = 0;; ++step) {
        pid_t expected = 0;
        if (g_reportOwner.compare_exchange_strong(expected, self)) return true;
        if (step == kOwnerWaitSteps) return false;  // the other report is stuck: go on without ours
        struct timespec pause {
            0, 10L * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
    }
}

void ReleaseReport() {
    g_reportOwner.store(0);
}

WCHAR g_faultModule[4096];

// The alignment-check flag may be set by the code that faulted; the handler's
// own unaligned reads must not trap.
inline void ClearAlignmentCheck() {
    asm volatile("pushfq\n\tandl $~0x40000, (%%rsp)\n\tpopfq" ::: "cc", "memory");
}

constexpr char kDeletedSuffix[] = " (deleted)";

}  // namespace

CCrashLog::CCrashLog() {
    if (s_pInstaller) return;
    ComputePaths();
    crash_clock::PrepareZone();
    crash_thread_stack::PrepareCurrentThread();
    // Threads made through the platform layer (polling among them) get their
    // alternate stack as they start, so a stack overflow there is reported too.
    SetThreadStartHook(&CCrashLog::PrepareThread);

    struct sigaction action {};
    action.sa_sigaction = &CCrashLog::HandleSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault inside the handler then ends the process at once.
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
        sigaction(kCrashSignals[i], &action, &s_previous[i]);
    s_pInstaller = this;
}

CCrashLog::~CCrashLog() {
    if (s_pInstaller != this) return;
    SetThreadStartHook(nullptr);
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
        struct sigaction current {};
        // A handler installed after ours stays.
        if (sigaction(kCrashSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == &CCrashLog::HandleSignal)
            sigaction(kCrashSignals[i], &s_previous[i], nullptr);
    }
    s_pInstaller = nullptr;
}

void CCrashLog::PrepareThread() {
    crash_thread_stack::PrepareCurrentThread();
}

bool CCrashLog::MakeReportPath(const char* executable, char* report, std::size_t capacity) {
    std::size_t length = crash_text::NarrowLength(executable);
    if (length == 0 || length + sizeof(".RPT") > capacity) return false;
    std::memcpy(report, executable, length + 1);
    std::size_t nameStart = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (report[i] == '/') nameStart = i + 1;
    // The extension is in the file name, never in a directory; a leading dot
    // marks a hidden file, not an extension.
    std::size_t dot = length;
    for (std::size_t i = nameStart + 1; i < length; ++i)
        if (report[i] == '.') dot = i;
    if (dot < length && length - dot - 1 >= 3) {
        std::memcpy(report + dot + 1, "RPT", 4);
    } else {
        std::memcpy(report + length, ".RPT", 5);
    }
    return true;
}

void CCrashLog::ComputePaths() {
    s_szReportPath[0] = 0;
    s_szModulePath[0] = 0;
    char executable[kPathCapacity];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(executable)) return;  // no report then
    executable[length] = 0;
    crash_text::DecodeUtf8(executable, static_cast<std::size_t>(length), s_szModulePath, kPathCapacity);
    // An executable replaced while it runs still reports beside the new one.
    std::size_t suffix = sizeof(kDeletedSuffix) - 1;
    if (static_cast<std::size_t>(length) > suffix &&
        std::memcmp(executable + length - suffix, kDeletedSuffix, suffix) == 0)
        executable[length - suffix] = 0;
    MakeReportPath(executable, s_szReportPath, kPathCapacity);
}

// Uninstrumented, so that nothing before clearing the alignment check (such as
// an address sanitizer's redzone writes) can trap.
__attribute__((no_sanitize_address)) void CCrashLog::HandleSignal(int signal, siginfo_t* info,
                                                                  void* rawContext) {
    ClearAlignmentCheck();
    int savedErrno = errno;
    auto* context = static_cast<ucontext_t*>(rawContext);
    CrashExceptionRecord record;
    record.ExceptionCode = ExceptionCodeFromSignal(signal, info, context);
    record.ExceptionAddress = context ? static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
    CrashExceptionPointers pointers;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = context;
    pointers.nSignal = signal;
    pointers.pSignalInfo = info;
    LONG verdict = OnUnhandledException(&pointers);
    errno = savedErrno;
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) return;
    EndBySignal(signal);
}

void CCrashLog::EndBySignal(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // The signal is blocked while the handler runs, so this one waits and ends
    // the process, with a core where the system keeps them, as soon as the
    // handler returns; the state in the core is that of the fault.
    raise(signal);
}

LONG CCrashLog::OnUnhandledException(CrashExceptionPointers* info) {
    if (AcquireReport()) {
        s_bReporting = true;
        crash_memory::TakeSnapshot();
        if (crash_report::Open(s_szReportPath)) {
            WriteCrashReport(info);
            crash_report::Close();
        }
        s_bReporting = false;
        ReleaseReport();
    }
    return RunPreviousHandler(info);
}

LONG CCrashLog::RunPreviousHandler(CrashExceptionPointers* info) {
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
        if (kCrashSignals[i] != info->nSignal) continue;
        const struct sigaction& previous = s_previous[i];
        if (previous.sa_handler == SIG_DFL) return EXCEPTION_CONTINUE_SEARCH;
        if (previous.sa_handler == SIG_IGN) {
            // An ignored signal that was sent stays ignored; a fault cannot be.
            bool sent = info->pSignalInfo && info->pSignalInfo->si_code <= 0;
            return sent ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
        }
        if (previous.sa_flags & SA_SIGINFO)
            previous.sa_sigaction(info->nSignal, info->pSignalInfo, info->ContextRecord);
        else
            previous.sa_handler(info->nSignal);
        // It returned: nothing is left to run the faulting code again for.
        return EXCEPTION_CONTINUE_SEARCH;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void CCrashLog::WriteCrashReport(CrashExceptionPointers* info) {
    crash_report::Line(u"\n\n//=====================================================\n");
    WriteModuleInfo();

    WCHAR date[80];
    WCHAR time[80];
    crash_clock::LocalTime now = crash_clock::ToLocal(crash_clock::Now());
    crash_clock::FormatDate(now, date, std::size(date));
    crash_clock::FormatTime(now, time, std::size(time));
    crash_report::Line(u"\n%s %s\n", date, time);

    const CrashExceptionRecord& record = *info->ExceptionRecord;
    crash_report::Line(u"Exception code: %08X %s\n", record.ExceptionCode, ExceptionCodeName(record.ExceptionCode));

    DWORD section = 0;
    std::uint64_t offset = 0;
    if (!AddressToSection(record.ExceptionAddress, g_faultModule, std::size(g_faultModule), section,
                          offset)) {
        g_faultModule[0] = 0;
        section = 0;
        offset = 0;
    }
    crash_report::Line(u"Fault address:  %016lX %02X:%016lX %s\n", record.ExceptionAddress, section, offset,
               g_faultModule);

    if (!info->ContextRecord) return;
    WriteRegisters(info->ContextRecord);
    WriteFrameChain(info->ContextRecord);
}

void CCrashLog::WriteRegisters(const ucontext_t* context) {
    const greg_t* r = context->uc_mcontext.gregs;
    auto reg = [r](int index) { return static_cast<unsigned long>(r[index]); };
    crash_report::Line(u"\nRegisters:\n");
    crash_report::Line(u"RAX:%016lX\nRBX:%016lX\nRCX:%016lX\nRDX:%016lX\nRSI:%016lX\nRDI:%016lX\n", reg(REG_RAX),
               reg(REG_RBX), reg(REG_RCX), reg(REG_RDX), reg(REG_RSI), reg(REG_RDI));
    crash_report::Line(
        u"R8:%016lX\nR9:%016lX\nR10:%016lX\nR11:%016lX\nR12:%016lX\nR13:%016lX\nR14:%016lX\nR15:%016lX\n",
        reg(REG_R8), reg(REG_R9), reg(REG_R10), reg(REG_R11), reg(REG_R12), reg(REG_R13), reg(REG_R14),
        reg(REG_R15));

    // CS, GS, FS and (where the kernel saves it) SS share one word of the
    // context; DS and ES are not saved, and user code cannot change them.
    constexpr unsigned long kSigcontextSs = 0x2;  // UC_SIGCONTEXT_SS
    unsigned long segments = reg(REG_CSGSFS);
    unsigned cs = segments & 0xFFFF, gs = (segments >> 16) & 0xFFFF, fs = (segments >> 32) & 0xFFFF;
    unsigned ss = (segments >> 48) & 0xFFFF;
    unsigned short liveSs = 0, ds = 0, es = 0;
    asm("movw %%ss, %0" : "=r"(liveSs));
    asm("movw %%ds, %0" : "=r"(ds));
    asm("movw %%es, %0" : "=r"(es));
    if (!(context->uc_flags & kSigcontextSs)) ss = liveSs;

    crash_report::Line(u"CS:RIP:%04X:%016lX\n", cs, reg(REG_RIP));
    crash_report::Line(u"SS:RSP:%04X:%016lX  RBP:%016lX\n", ss, reg(REG_RSP), reg(REG_RBP));
    crash_report::Line(u"DS:%04X  ES:%04X  FS:%04X  GS:%04X\n", static_cast<unsigned>(ds), static_cast<unsigned>(es),
               fs, gs);
    crash_report::Line(u"Flags:%016lX\n", reg(REG_EFL));
}
