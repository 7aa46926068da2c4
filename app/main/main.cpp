// orvet-opcserver: the OPC DA and HDA server over the telemetry archives.
#include <cstdio>
#include <memory>

#include "app/command_line.h"
#include "app/headless_frame.h"
#include "app/opc_server_app.h"
#include "crash/crash_log_link.h"
#include "platform/codepage.h"

#ifdef ORVET_HAVE_UI
#include "ui/window_frame.h"
#endif

namespace {

std::unique_ptr<CMainFrame> MakeFrame(bool configurationMode) {
#ifdef ORVET_HAVE_UI
    if (configurationMode) return CreateWindowFrame();
#endif
    return std::make_unique<CHeadlessFrame>();
}

}  // namespace

int main(int argc, char** argv) {
    // The "ANSI code page" of database texts is the code set of this locale.
    UseEnvironmentLocale();
    COPCServerApp app(JoinArguments(argc, argv), MakeFrame);
    return app.Run();
}
