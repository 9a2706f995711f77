// Inside the GUI module: the modal dialogs and the application-wide window
// hints on GTK, shared by the backend and the native entry points.
// Everything here runs on the main thread.
#pragma once

#include <string>

#include "platform/gui/backend.h"

namespace tavik::gui::internal {

// The module's backend once Init opened a display; null before.
Backend* InitialisedBackend();

// A message dialog whose buttons answer 1000 + their index. Return presses
// the default label's button and Escape the cancel label's; a close by the
// window manager (and Escape without a cancel label) answers the cancel
// label when `close_answers_cancel`, else the empty text.
std::string RunMessageDialog(const DialogSpec& spec, bool close_answers_cancel);
// A folder chooser; the chosen folder, or "" when cancelled.
std::string RunFolderDialog(const char* title, bool can_create_folders);
// A save dialog that confirms overwriting; the chosen path, or "".
std::string RunSaveDialog(const char* title, const char* suggested_name);

// Raises and focuses every shown window of the application.
void PresentWindows();
// With `visible` false the application's windows leave the taskbar and
// the pager, as an accessory application has no Dock icon; windows shown
// later follow the last choice.
void SetTaskbarPresence(bool visible);

}  // namespace tavik::gui::internal
