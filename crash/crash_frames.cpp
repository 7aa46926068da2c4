// The call stack by the frame-pointer chain. Every word is read through a read
// that fails instead of faulting, and every frame must lie in writable memory.
#include <iterator>

#include "crash/crash_log.h"
#include "crash/crash_report_file.h"
#include "crash/crash_memory.h"

namespace {

// Deep recursion (a stack overflow) would give a frame per call; the top of
// the chain is what tells the story.
constexpr int kMaxFrames = 256;
constexpr std::uint64_t kFrameAlignment = 8;
constexpr std::size_t kFrameSize = 16;  // saved frame pointer and return address

WCHAR g_frameModule[4096];

bool IsUsableFrame(std::uint64_t frame) {
    if (frame == 0 || frame % kFrameAlignment != 0) return false;
    if (crash_memory::HasSnapshot()) return crash_memory::IsWritable(frame, kFrameSize);
    std::uint64_t probe[2];
    return crash_memory::SafeRead(frame, probe, sizeof(probe));
}

}  // namespace

void CCrashLog::WriteFrameChain(const ucontext_t* context) {
    crash_report::Line(u"\nCall stack:\n");
    crash_report::Line(u"Address           Frame             Logical addr          Module\n");

    auto pc = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    auto frame = static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RBP]);
    for (int depth = 0;; ++depth) {
        if (depth == kMaxFrames) {
            crash_report::Line(u"(call stack cut after %d frames)\n", kMaxFrames);
            return;
        }
        DWORD section = 0;
        std::uint64_t offset = 0;
        if (!AddressToSection(pc, g_frameModule, std::size(g_frameModule), section, offset)) {
            g_frameModule[0] = 0;
            section = 0;
            offset = 0;
        }
        crash_report::Line(u"%016lX  %016lX  %04X:%016lX %s\n", pc, frame, section, offset, g_frameModule);

        if (depth == 0 && !IsUsableFrame(frame)) return;
        std::uint64_t words[2];  // the caller's frame pointer, then the return address
        if (!crash_memory::SafeRead(frame, words, sizeof(words))) return;
        std::uint64_t nextFrame = words[0];
        if (nextFrame <= frame || !IsUsableFrame(nextFrame)) return;
        pc = words[1];
        frame = nextFrame;
    }
}
