/*
 * Carries std::string calls over to the GUI module's C entry points and their answers back. A
 * dialog call looks up the entry table, copies its strings to malloc'd C text that lives until the
 * call returns, and adopts the malloc'd answer. Without a table, dialogs answer nullopt and the
 * two calls without a result do nothing. The alert and confirm helpers use just the interface, so
 * they also run on a fake.
 */
#include "desktop/native.h"

#include <cstdlib>
#include <cstring>

#include "platform/gui/native_abi.h"

namespace tavik::desktop {

namespace {

// A malloc'd copy that the callee may keep until the call returns.
struct CText {
  char* p = nullptr;
  // A copy would free the same block twice. The factories can still return by value, because C++17
  // builds the returned object in place.
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;
  ~CText() { std::free(p); }
  const char* get() const { return p; }

 private:
  friend CText cString(const std::string& s);
  friend CText cStringOrNil(const std::string& s);
  CText() = default;
  // The extra byte holds the terminator: "好" is three bytes in UTF-8, so four are allocated.
  explicit CText(const std::string& s) : p(static_cast<char*>(std::malloc(s.size() + 1))) {
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  }
};

CText cString(const std::string& s) { return CText(s); }
CText cStringOrNil(const std::string& s) { return s.empty() ? CText() : CText(s); }

// Takes over a result the native side allocated.
std::optional<std::string> Adopt(char* result) {
  // Null means that no answer was possible; an empty text is an answer of its own and stays "".
  if (result == nullptr) return std::nullopt;
  std::string out(result);
  std::free(result);
  return out;
}

class ModuleLayer final : public NativeLayer {
 public:
  std::optional<std::string> nativeMessage(const std::string& style, const std::string& title,
                                           const std::string& message, const std::string& button1,
                                           const std::string& button2, const std::string& default_label,
                                           const std::string& cancel_label) override {
    const gui::NativeEntryPoints* n = Entries();
    if (n == nullptr) return std::nullopt;
    // The locals must outlive the call below. Empty optional labels become null pointers here,
    // while an empty title is still passed as "".
    CText s = cString(style), t = cString(title), m = cString(message), b1 = cString(button1),
          b2 = cStringOrNil(button2), d = cStringOrNil(default_label), c = cStringOrNil(cancel_label);
    return Adopt(n->message_dialog(s.get(), t.get(), m.get(), b1.get(), b2.get(), d.get(), c.get()));
  }

  std::optional<std::string> nativeOpenDir(const std::string& title, bool can_create_folders) override {
    const gui::NativeEntryPoints* n = Entries();
    if (n == nullptr) return std::nullopt;
    CText t = cStringOrNil(title);
    return Adopt(n->open_directory_dialog(t.get(), can_create_folders));
  }

  std::optional<std::string> nativeSave(const std::string& title, const std::string& suggested_name) override {
    const gui::NativeEntryPoints* n = Entries();
    if (n == nullptr) return std::nullopt;
    CText t = cStringOrNil(title), name = cStringOrNil(suggested_name);
    return Adopt(n->save_file_dialog(t.get(), name.get()));
  }

  void setDockIconVisible(bool visible) override {
    if (const gui::NativeEntryPoints* n = Entries()) n->set_dock_icon_visible(visible);
  }

  void activateApp() override {
    if (const gui::NativeEntryPoints* n = Entries()) n->activate_app();
  }

 private:
  static const gui::NativeEntryPoints* Entries() {
    Result<const gui::NativeEntryPoints*> n = gui::NativeLayer();
    return n ? *n : nullptr;
  }
};

}  // namespace

std::unique_ptr<NativeLayer> NewNativeLayer() { return std::make_unique<ModuleLayer>(); }

std::optional<std::string> platformAlert(NativeLayer& native, const std::string& title, const std::string& message) {
  return native.nativeMessage("info", title, message, "好", "", "好", "");
}

std::optional<bool> platformConfirm(NativeLayer& native, const std::string& title, const std::string& message,
                                    const std::string& ok_label) {
  // With ok_label "删除", pressing it gives true; "取消" or a close ("") gives false.
  std::optional<std::string> pressed = native.nativeMessage("warning", title, message, "取消", ok_label, ok_label, "取消");
  if (!pressed) return std::nullopt;
  return *pressed == ok_label;
}

}  // namespace tavik::desktop
