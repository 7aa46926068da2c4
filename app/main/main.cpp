// orvet-opcserver: the OPC DA and HDA server over the telemetry archives.
#include <cstdio>
#include <memory>

#include "app/command_line.h"
#include "app/headless_frame.h"
#include "app/opc_server_app.h"
#include "app/usage.h"
#include "crash/crash_log_link.h"
#include "platform/codepage.h"
#include "platform/module_path.h"
#include "platform/termination.h"

#ifdef ORVET_HAVE_UI
#include "ui/window_frame.h"
#endif

namespace {

std::unique_ptr<CMainFrame> MakeFrame([[maybe_unused]] bool configurationMode) {
#ifdef ORVET_HAVE_UI
    if (configurationMode) return CreateWindowFrame();
#endif
    return std::make_unique<CHeadlessFrame>();
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: SIGTERM and SIGINT reach the watch only.
    BlockTerminationSignals();
    IgnoreFileSizeSignal();
    const InfoSwitch info = FindInfoSwitch(argc, argv);
    if (info.request != InfoRequest::kNone) return AnswerInfoSwitch(info);
    RememberStartPath(argv[0]);
    // The "ANSI code page" of database texts is the code set of this locale.
    UseEnvironmentLocale();
    COPCServerApp app(JoinArguments(argc, argv), MakeFrame);
    TerminationWatch watch([&app] { app.RequestEnd(); });
    return app.Run();
}
