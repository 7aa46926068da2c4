#include "ui/help_viewer.h"

#include <QApplication>
#include <QFile>
#include <QTextBrowser>
#include <QUrl>

#include "platform/module_path.h"
#include "platform/string_table.h"
#include "ui/qt_text.h"
#include "ui/resource_ids.h"

namespace {

constexpr char kHelpFileName[] = "Orvet.html";
constexpr QSize kViewerSize(760, 620);

}  // namespace

QWidget* FindTopLevelWindow(const QString& title) {
    // A closed viewer may wait for its deletion hidden; it no longer counts.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == title) return widget;
    return nullptr;
}

bool OpenHelpViewer(const std::filesystem::path& file) {
    const QString path = QString::fromStdString(file.string());
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) return false;
    probe.close();

    auto* viewer = new QTextBrowser();
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(ToQString(LoadResString(IDS_HELP_VIEWER_TITLE)));
    viewer->setOpenExternalLinks(false);
    viewer->setSource(QUrl::fromLocalFile(path));
    viewer->resize(kViewerSize);
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
    return true;
}

std::filesystem::path HelpFileBeside(const std::filesystem::path& executable) {
    return executable.parent_path() / kHelpFileName;
}

std::filesystem::path DefaultHelpFile() {
    return HelpFileBeside(Utf16ToUtf8(ExecutablePath()));
}
