// Test-only: a status-notifier host's view of the tray, over a private
// session-bus connection: find the item a process exports, read its
// dbusmenu layout and click an entry, as a panel would.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/time_limits.h"

namespace tavik::tray::trayhost {

using namespace std::chrono_literals;

struct MenuEntry {
  int id;
  std::string label;
  std::string type;
};

// A private session-bus connection: the tray's own shared one is busy on the
// main thread.
class Bus {
 public:
  Bus() {
    GError* err = nullptr;
    char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (addr != nullptr) {
      conn_ = g_dbus_connection_new_for_address_sync(
          addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      g_free(addr);
    }
    if (err != nullptr) g_error_free(err);
  }
  ~Bus() {
    if (conn_ != nullptr) g_object_unref(conn_);
  }
  bool ok() const { return conn_ != nullptr; }

  GVariant* Call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const char* reply) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, params,
                                              reply != nullptr ? G_VARIANT_TYPE(reply) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, int(CallLimit().count()), nullptr, &err);
    if (err != nullptr) g_error_free(err);
    return v;
  }

  GVariant* Property(const std::string& dest, const std::string& path, const char* iface, const char* name) {
    GVariant* v = Call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name),
                       "(v)");
    if (v == nullptr) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(v, "(v)", &inner);
    g_variant_unref(v);
    return inner;
  }

 private:
  // A call the tray answers on its main thread, which a loaded machine (or
  // a sanitiser build drawing a web view) can keep busy for seconds.
  static std::chrono::milliseconds CallLimit() { return testsupport::Limit(std::chrono::seconds(25)); }

  GDBusConnection* conn_ = nullptr;
};

// The item this process registered with the watcher and its menu's object
// path, polled for with a generous deadline.
struct Item {
  std::string bus_name, menu_path, path;
};

// The entries the watcher holds ("<bus name><path>"); nullopt when it
// cannot be asked.
inline std::optional<std::vector<std::string>> RegisteredItems(Bus& bus) {
  GVariant* items = bus.Property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> entries;
  GVariantIter it;
  g_variant_iter_init(&it, items);
  const char* entry = nullptr;
  while (g_variant_iter_next(&it, "&s", &entry)) entries.emplace_back(entry);
  g_variant_unref(items);
  return entries;
}

inline std::optional<Item> AwaitItem(Bus& bus, const std::string& own_name) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<std::vector<std::string>> entries = RegisteredItems(bus)) {
      std::optional<Item> found;
      for (const std::string& e : *entries) {
        if (e.rfind(own_name + "/", 0) != 0) continue;
        std::string path = e.substr(own_name.size());
        if (GVariant* menu = bus.Property(own_name, path, "org.kde.StatusNotifierItem", "Menu")) {
          found = Item{own_name, g_variant_get_string(menu, nullptr), path};
          g_variant_unref(menu);
        }
      }
      if (found) return found;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// A text property of the item itself ("IconName", "IconThemePath"); empty
// when it cannot be read.
inline std::string ItemText(Bus& bus, const Item& item, const char* name) {
  std::string out;
  if (GVariant* v = bus.Property(item.bus_name, item.path, "org.kde.StatusNotifierItem", name)) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
  }
  return out;
}

inline std::vector<MenuEntry> Layout(Bus& bus, const Item& item) {
  std::vector<MenuEntry> out;
  GVariant* v = bus.Call(item.bus_name, item.menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (v == nullptr) return out;
  GVariant* root = g_variant_get_child_value(v, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (size_t i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e{};
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(v);
  return out;
}

// The menu once it holds at least `min_entries` entries, read again until
// then (a reply that timed out reads as an empty menu); what was last read
// when the deadline passes.
inline std::vector<MenuEntry> AwaitLayout(Bus& bus, const Item& item, size_t min_entries) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(std::chrono::seconds(60));
  std::vector<MenuEntry> entries = Layout(bus, item);
  while (entries.size() < min_entries && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    entries = Layout(bus, item);
  }
  return entries;
}

inline void Click(Bus& bus, const Item& item, int id) {
  GVariant* r = bus.Call(item.bus_name, item.menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r != nullptr) g_variant_unref(r);
}

inline int IdOf(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const MenuEntry& e : entries) {
    if (e.label == label) return e.id;
  }
  return -1;
}

}  // namespace tavik::tray::trayhost
