// A program that crashes on request, for the crash report tests. It links the
// crash reporter as the server does, prints what the tests need to check the
// report against (addresses of the functions involved, the image's load bias),
// then dies of the fault its first argument names.
//
// With ORVET_CRASHER_PREVIOUS=1 a handler is installed before the reporter
// (which comes up during static initialisation); it prints what it sees.
// With --as-nobody the process gives up root before crashing.
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "crash/crash_log.h"
#include "crash/crash_log_link.h"
#include "platform/thread.h"

// Each fault stays a function of its own, called and not folded away, so the
// report's frames and addresses are the ones printed.
#if defined(__clang__)
#define FAULT_FUNCTION __attribute__((noinline, optnone))
#else
#define FAULT_FUNCTION [[gnu::noipa]]
#endif

// Loads the frame pointer with the given value, then writes to address 0.
asm(R"(
    .text
    .globl crasher_fault_with_frame
    .type crasher_fault_with_frame, @function
crasher_fault_with_frame:
    movq %rdi, %rbp
    movl $0, 0
    ud2
    .size crasher_fault_with_frame, .-crasher_fault_with_frame
)");
extern "C" void crasher_fault_with_frame(std::uintptr_t framePointer);

namespace {

void Print(const char* key, const void* address) {
    std::printf("%s 0x%lx\n", key, reinterpret_cast<unsigned long>(address));
}
void PrintFunction(const char* key, void (*function)()) {
    Print(key, reinterpret_cast<const void*>(function));
}

// ---- a handler that was there before the reporter

char g_reportPath[4096];

void PreviousHandler(int signal, siginfo_t*, void*) {
    struct stat status {};
    long size = stat(g_reportPath, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
    char line[96];
    int length = std::snprintf(line, sizeof(line), "previous-handler %d report-size %ld\n", signal, size);
    if (write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) < 0) _exit(3);
}

__attribute__((constructor(101))) void InstallPreviousHandler() {
    const char* wanted = std::getenv("ORVET_CRASHER_PREVIOUS");
    if (!wanted || std::strcmp(wanted, "1") != 0) return;
    char executable[4096];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    if (length <= 0) return;
    executable[length] = 0;
    CCrashLog::MakeReportPath(executable, g_reportPath, sizeof(g_reportPath));
    struct sigaction action {};
    action.sa_sigaction = &PreviousHandler;
    action.sa_flags = SA_SIGINFO;
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP}) sigaction(signal, &action, nullptr);
}

// ---- the faults

FAULT_FUNCTION void NullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

FAULT_FUNCTION void DivideByZero() {
    volatile int dividend = 7;  // a constant 1 / x would compile to a comparison
    volatile int zero = 0;
    volatile int result = dividend / zero;
    (void)result;
}

// A local on the stack keeps a frame of their own in optimised builds too, and
// the store after the call keeps raise() from being a tail call.
FAULT_FUNCTION void IllegalInstruction() {
    [[maybe_unused]] volatile int anchor = 0;
    asm volatile("ud2");
    anchor = 1;
}

FAULT_FUNCTION void Breakpoint() {
    [[maybe_unused]] volatile int anchor = 0;
    asm volatile("int3");
    anchor = 1;
}

FAULT_FUNCTION void RaiseUnusual() {
    [[maybe_unused]] volatile int anchor = 0;
    raise(SIGBUS);
    anchor = 1;
}

FAULT_FUNCTION void MisalignedAccess() {
    alignas(16) volatile char buffer[16] = {};
    volatile int* misaligned = reinterpret_cast<volatile int*>(buffer + 1);
    asm volatile("pushfq\n\torl $0x40000, (%%rsp)\n\tpopfq" ::: "cc", "memory");  // alignment check on
    *misaligned = 1;
}

FAULT_FUNCTION void ReadPastEndOfFile() {
    int fd = memfd_create("crasher", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0) _exit(4);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) _exit(4);
    volatile int value = *static_cast<volatile int*>(page);
    (void)value;
}

FAULT_FUNCTION void DenormalOperand() {
    _mm_setcsr(_mm_getcsr() & ~0x0100u);  // denormal exceptions unmasked
    volatile double tiny = 1e-310;
    volatile double result = tiny * 2.0;
    (void)result;
}

FAULT_FUNCTION void FloatDivideByZero() {
    _mm_setcsr(_mm_getcsr() & ~0x0200u);  // divide-by-zero exceptions unmasked
    volatile double zero = 0.0;
    volatile double result = 1.0 / zero;
    (void)result;
}

FAULT_FUNCTION int Recurse(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0;  // never: the stack runs out first
    return Recurse(depth + 1) + pad[0];
}
FAULT_FUNCTION void Overflow() {
    Recurse(0);
}

// Every fault but the overflow is reached through here, so the second line of
// the call stack is a return address inside this function.
FAULT_FUNCTION void Trigger(void (*fault)()) {
    PrintFunction("fault-function", fault);
    PrintFunction("caller-function", reinterpret_cast<void (*)()>(&Trigger));
    std::fflush(stdout);
    fault();
    std::puts("survived");
}

FAULT_FUNCTION void TriggerOverflow() {
    PrintFunction("fault-function", reinterpret_cast<void (*)()>(&Recurse));
    PrintFunction("caller-function", reinterpret_cast<void (*)()>(&Recurse));
    std::fflush(stdout);
    Overflow();
}

// ---- frame pointers that lead nowhere

void* MapPages(int count, int protection) {
    void* pages = mmap(nullptr, 4096 * count, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) _exit(4);
    return pages;
}

FAULT_FUNCTION void FaultWithFrame(std::uintptr_t frame) {
    Print("fault-function", reinterpret_cast<const void*>(&crasher_fault_with_frame));
    Print("frame", reinterpret_cast<const void*>(frame));
    std::fflush(stdout);
    crasher_fault_with_frame(frame);
}

FAULT_FUNCTION bool CrashWithFrame(const std::string& kind) {
    if (kind == "frame-misaligned") {
        auto* page = static_cast<char*>(MapPages(1, PROT_READ | PROT_WRITE));
        FaultWithFrame(reinterpret_cast<std::uintptr_t>(page + 4));
    } else if (kind == "frame-unmapped") {
        void* page = MapPages(1, PROT_READ | PROT_WRITE);
        munmap(page, 4096);
        FaultWithFrame(reinterpret_cast<std::uintptr_t>(page));
    } else if (kind == "frame-protnone") {
        FaultWithFrame(reinterpret_cast<std::uintptr_t>(MapPages(1, PROT_NONE)));
    } else if (kind == "frame-readonly") {
        FaultWithFrame(reinterpret_cast<std::uintptr_t>(MapPages(1, PROT_READ)));
    } else if (kind == "frame-next-protnone") {
        // A good frame whose caller's frame is on a page that cannot be read.
        auto* pages = static_cast<std::uint64_t*>(MapPages(2, PROT_READ | PROT_WRITE));
        std::uint64_t* next = pages + 512;
        mprotect(next, 4096, PROT_NONE);
        pages[0] = reinterpret_cast<std::uint64_t>(next);
        pages[1] = 0x1111;
        FaultWithFrame(reinterpret_cast<std::uintptr_t>(pages));
    } else if (kind == "frame-fake-chain") {
        // Two frames, the second ending the chain with a null frame pointer.
        auto* pages = static_cast<std::uint64_t*>(MapPages(2, PROT_READ | PROT_WRITE));
        std::uint64_t* second = pages + 512;
        pages[0] = reinterpret_cast<std::uint64_t>(second);
        pages[1] = 0x1111;
        second[0] = 0;
        second[1] = 0x2222;
        FaultWithFrame(reinterpret_cast<std::uintptr_t>(pages));
    } else {
        return false;
    }
    return true;
}

// ---- running a fault

struct Mode {
    const char* name;
    void (*fault)();
};
constexpr Mode kModes[] = {
    {"null-write", &NullWrite},  {"divide", &DivideByZero},      {"ud2", &IllegalInstruction},
    {"int3", &Breakpoint},       {"raise", &RaiseUnusual},       {"misaligned", &MisalignedAccess},
    {"bus", &ReadPastEndOfFile}, {"denormal", &DenormalOperand}, {"flt-divide", &FloatDivideByZero},
};

int ImageBias(struct dl_phdr_info* info, std::size_t, void* result) {
    *static_cast<ElfW(Addr)*>(result) = info->dlpi_addr;  // the first entry is the executable
    return 1;
}

void PrintLoadBias() {
    ElfW(Addr) bias = 0;
    dl_iterate_phdr(&ImageBias, &bias);
    Print("load-bias", reinterpret_cast<const void*>(bias));
}

void DropRoot() {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(5);
}

bool RunMode(const std::string& mode) {
    for (const Mode& entry : kModes) {
        if (mode == entry.name) {
            Trigger(entry.fault);
            return true;
        }
    }
    if (mode == "overflow") {
        TriggerOverflow();
        return true;
    }
    return CrashWithFrame(mode);
}

// A thread of its own: as prepared ones do, or as one that never asked for an
// alternate stack.
void RunOnThread(const std::string& mode, bool prepare) {
    std::thread thread([mode, prepare] {
        if (prepare) CCrashLog::PrepareThread();
        RunMode(mode);
    });
    thread.join();
}

// A thread made through the platform layer, as the server's polling threads are:
// it prepares nothing itself.
void RunOnPlatformThread(const std::string& mode) {
    HTHREAD thread = CreateThread(
        [](void* argument) -> DWORD {
            RunMode(*static_cast<const std::string*>(argument));
            return 0;
        },
        const_cast<std::string*>(&mode), nullptr);
    if (thread) WaitForThread(*thread, INFINITE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s MODE [--thread|--unprepared-thread|--platform-thread] [--as-nobody]\n",
                     argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    bool onThread = false, prepare = true, platformThread = false;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--thread") onThread = true;
        if (option == "--unprepared-thread") onThread = true, prepare = false;
        if (option == "--platform-thread") platformThread = true;
        if (option == "--as-nobody") DropRoot();
    }
    PrintLoadBias();
    if (platformThread)
        RunOnPlatformThread(mode);
    else if (onThread)
        RunOnThread(mode, prepare);
    else if (!RunMode(mode)) {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::puts("survived");
    return 1;
}
