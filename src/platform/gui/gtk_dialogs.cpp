// The modal dialogs of the GUI module and the desktop shell's native entry
// points on GTK.
//
// Dialogs take turns: gtk_dialog_run would spin a nested loop in which the
// next request (another bridge call handed to the main thread) opened a
// second dialog at once. Here each dialog waits, spinning the loop itself,
// until the one before has been answered, then shows itself and spins until
// its own answer arrives.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/gui/gtk_dialogs.h"
#include "platform/gui/native_abi.h"

namespace tavik::gui::internal {
namespace {

constexpr int kFirstButton = 1000;

bool g_dialog_open = false;      // main thread only
bool g_taskbar_visible = true;   // main thread only
bool g_show_hook_added = false;  // main thread only

struct Answer {
  int response = GTK_RESPONSE_NONE;
  bool done = false;
};

void OnResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* a = static_cast<Answer*>(data);
  if (a->done) return;
  a->response = response;
  a->done = true;
  gtk_widget_hide(GTK_WIDGET(dialog));
  g_dialog_open = false;
}

void WaitForTurn() {
  while (g_dialog_open) g_main_context_iteration(nullptr, TRUE);
  g_dialog_open = true;
}

// Shows the dialog and waits for its answer; `read` sees the dialog before
// it is destroyed.
int RunInTurn(GtkWidget* dialog, const std::function<void(int response)>& read = {}) {
  Answer answer;
  gulong id = g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), &answer);
  // A close by the window manager answers as a response; the dialog stays
  // for us to destroy (GTK's default would destroy it under our feet).
  g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  while (!answer.done) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(dialog, id);
  if (read) read(answer.response);
  gtk_widget_destroy(dialog);
  return answer.response;
}

std::string ChosenPath(GtkWidget* dialog) {
  std::string path;
  RunInTurn(dialog, [&](int response) {
    if (response != GTK_RESPONSE_ACCEPT) return;
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  });
  return path;
}

struct Keys {
  int return_response = GTK_RESPONSE_NONE;
  int escape_response = GTK_RESPONSE_NONE;
};

gboolean OnKey(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  auto* keys = static_cast<Keys*>(data);
  int response = GTK_RESPONSE_NONE;
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) response = keys->return_response;
  if (event->keyval == GDK_KEY_Escape) response = keys->escape_response;
  if (response == GTK_RESPONSE_NONE) return FALSE;
  gtk_dialog_response(GTK_DIALOG(dialog), response);
  return TRUE;
}

void FollowTaskbarChoice(GtkWindow* w) {
  gtk_window_set_skip_taskbar_hint(w, !g_taskbar_visible);
  gtk_window_set_skip_pager_hint(w, !g_taskbar_visible);
}

gboolean OnWidgetShow(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (GTK_IS_WINDOW(obj) && gtk_window_get_window_type(GTK_WINDOW(obj)) == GTK_WINDOW_TOPLEVEL) {
    FollowTaskbarChoice(GTK_WINDOW(obj));
  }
  return TRUE;
}

template <typename Fn>
void ForEachToplevel(Fn fn) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) fn(w);
  }
  g_list_free(all);
}

char* Copy(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::string Text(const char* s) { return s != nullptr ? s : ""; }

// Runs `fn` on the main thread for an entry point; false when the layer is
// not available.
template <typename Fn>
bool OnMain(Fn&& fn) {
  Backend* b = InitialisedBackend();
  if (b == nullptr) return false;
  return b->InvokeSync(std::forward<Fn>(fn));
}

}  // namespace

std::string RunMessageDialog(const DialogSpec& spec, bool close_answers_cancel) {
  WaitForTurn();
  GtkMessageType type = spec.style == "error"     ? GTK_MESSAGE_ERROR
                        : spec.style == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The title is the headline and the window's name, the message the text
  // below it; without a title the message is the headline.
  const bool headline = !spec.title.empty();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             headline ? spec.title.c_str() : spec.message.c_str());
  if (headline && !spec.message.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  Keys keys;
  for (size_t i = 0; i < spec.buttons.size(); ++i) {
    const int response = kFirstButton + static_cast<int>(i);
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), response);
    // As a key equivalent is given to each button in order, the first
    // button with a label gets its key.
    const bool is_default = !spec.default_button.empty() && spec.buttons[i] == spec.default_button;
    const bool is_cancel = !spec.cancel_button.empty() && spec.buttons[i] == spec.cancel_button;
    if (is_cancel) {
      if (keys.escape_response == GTK_RESPONSE_NONE) keys.escape_response = response;
    } else if (is_default && keys.return_response == GTK_RESPONSE_NONE) {
      keys.return_response = response;
    }
  }
  // A button that is both default and cancel leaves Return to the first
  // button that has no Escape.
  if (keys.return_response == GTK_RESPONSE_NONE && !spec.default_button.empty()) {
    for (size_t i = 0; i < spec.buttons.size(); ++i) {
      if (kFirstButton + static_cast<int>(i) != keys.escape_response) {
        keys.return_response = kFirstButton + static_cast<int>(i);
        break;
      }
    }
  }
  if (keys.return_response != GTK_RESPONSE_NONE) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), keys.return_response);
  }
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(OnKey), &keys);
  const int response = RunInTurn(dialog);
  const int index = response - kFirstButton;
  if (index >= 0 && static_cast<size_t>(index) < spec.buttons.size()) return spec.buttons[index];
  return close_answers_cancel ? spec.cancel_button : "";
}

std::string RunFolderDialog(const char* title, bool can_create_folders) {
  WaitForTurn();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title != nullptr ? title : "", nullptr,
                                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                                  GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), can_create_folders);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  return ChosenPath(dialog);
}

std::string RunSaveDialog(const char* title, const char* suggested_name) {
  WaitForTurn();
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title != nullptr ? title : "", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "取消",
                                  GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (suggested_name != nullptr) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name);
  return ChosenPath(dialog);
}

void PresentWindows() {
  ForEachToplevel([](GtkWindow* w) {
    if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present(w);
  });
}

void SetTaskbarPresence(bool visible) {
  g_taskbar_visible = visible;
  if (!g_show_hook_added) {
    g_show_hook_added = true;
    g_signal_add_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), 0, OnWidgetShow, nullptr, nullptr);
  }
  ForEachToplevel(FollowTaskbarChoice);
}

}  // namespace tavik::gui::internal

using tavik::gui::internal::OnMain;

#define TAVIK_EXPORT extern "C" __attribute__((visibility("default")))

TAVIK_EXPORT void tavikActivateApp(void) { (void)OnMain([] { tavik::gui::internal::PresentWindows(); }); }

TAVIK_EXPORT void tavikSetDockIconVisible(bool visible) {
  (void)OnMain([visible] { tavik::gui::internal::SetTaskbarPresence(visible); });
}

TAVIK_EXPORT char* tavikMessageDialog(const char* style, const char* title, const char* message,
                                      const char* button1, const char* button2, const char* default_label,
                                      const char* cancel_label) {
  using tavik::gui::internal::Text;
  tavik::gui::internal::DialogSpec spec{.style = Text(style),
                                        .title = Text(title),
                                        .message = Text(message),
                                        .buttons = {Text(button1)},
                                        .default_button = Text(default_label),
                                        .cancel_button = Text(cancel_label)};
  if (button2 != nullptr) spec.buttons.push_back(button2);
  std::string pressed;
  if (!OnMain([&] { pressed = tavik::gui::internal::RunMessageDialog(spec, false); })) return nullptr;
  return tavik::gui::internal::Copy(pressed);
}

TAVIK_EXPORT char* tavikOpenDirectoryDialog(const char* title, bool can_create_folders) {
  std::string path;
  if (!OnMain([&] { path = tavik::gui::internal::RunFolderDialog(title, can_create_folders); })) return nullptr;
  return tavik::gui::internal::Copy(path);
}

TAVIK_EXPORT char* tavikSaveFileDialog(const char* title, const char* suggested_name) {
  std::string path;
  if (!OnMain([&] { path = tavik::gui::internal::RunSaveDialog(title, suggested_name); })) return nullptr;
  return tavik::gui::internal::Copy(path);
}
