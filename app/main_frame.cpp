#include "app/main_frame.h"

#include "kits/da/da.h"
#include "kits/hda/hda.h"

void CMainFrame::OnTimer(UINT /*id*/) {
    if (DAServerInUse() == 0 && NumbrHDAClientConnections() == 0) CloseFrame();
}
