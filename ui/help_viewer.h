// The help viewer: a window of its own showing the help file that lives
// beside the executable. The frame knows it only by its title.
#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>

// The visible top-level window with exactly this title, or null.
QWidget* FindTopLevelWindow(const QString& title);

// Opens a new viewer on the file; false when the file cannot be read.
bool OpenHelpViewer(const std::filesystem::path& file);

// The help file of an executable: Orvet.html in its directory.
std::filesystem::path HelpFileBeside(const std::filesystem::path& executable);
// The help file of this executable.
std::filesystem::path DefaultHelpFile();
