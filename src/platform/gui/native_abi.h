// The desktop shell's native entry points: plain C functions with
// unmangled names, exported by the GUI module. Texts are zero-terminated
// UTF-8; a result is allocated with malloc and freed by the caller with
// free. A null result means the layer is not available (no display was
// opened, or the application loop has ended); nothing chosen is an
// allocated empty text.
//
// Every entry point does its work on the main thread and waits for it:
// directly when called there, else handed over with InvokeSync. Dialogs
// are shown one at a time, each after the one before was answered.
#pragma once

#include "base/error.h"

extern "C" {
void tavikActivateApp(void);
void tavikSetDockIconVisible(bool visible);
// Optional texts may be null: title, message, the second label, the
// default label and the cancel label.
char* tavikMessageDialog(const char* style, const char* title, const char* message, const char* button1,
                         const char* button2, const char* default_label, const char* cancel_label);
char* tavikOpenDirectoryDialog(const char* title, bool can_create_folders);
char* tavikSaveFileDialog(const char* title, const char* suggested_name);
}

namespace tavik::gui {

struct NativeEntryPoints {
  decltype(&tavikActivateApp) activate_app;
  decltype(&tavikSetDockIconVisible) set_dock_icon_visible;
  decltype(&tavikMessageDialog) message_dialog;
  decltype(&tavikOpenDirectoryDialog) open_directory_dialog;
  decltype(&tavikSaveFileDialog) save_file_dialog;
};

// The module's entry points, looked up once; an error when the module
// cannot be loaded or lacks one of them.
[[nodiscard]] Result<const NativeEntryPoints*> NativeLayer();

}  // namespace tavik::gui
