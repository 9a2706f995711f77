// The plugin list as the admin API shows it.
#pragma once

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/record.h"

namespace tavik::server {

struct PluginUIView {
  std::string route;
  std::string label;
  std::string mobile_label;
  std::string icon;
};
BOOST_DESCRIBE_STRUCT(PluginUIView, (), (route, label, mobile_label, icon))
inline json::FieldTable JsonFields(const PluginUIView*) {
  return {{"mobile_label", {.omit_empty = true}}, {"icon", {.omit_empty = true}}};
}

// One plugin in the admin API.
struct PluginView {  // pluginView
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Section;
  bool Lab = false;
  std::optional<PluginUIView> UI;
  bool Enabled = false;         // the chosen state
  bool PendingRestart = false;  // chosen differs from the state in force
};
BOOST_DESCRIBE_STRUCT(PluginView, (), (ID, Name, Description, Section, Lab, UI, Enabled, PendingRestart))
inline json::FieldTable JsonFields(const PluginView*) {
  return {{"ID", {.name = "id"}},
          {"Name", {.name = "name"}},
          {"Description", {.name = "description", .omit_empty = true}},
          {"Section", {.name = "section", .omit_empty = true}},
          {"Lab", {.name = "lab", .omit_empty = true}},
          {"UI", {.name = "ui", .omit_empty = true}},
          {"Enabled", {.name = "enabled"}},
          {"PendingRestart", {.name = "pending_restart", .omit_empty = true}}};
}

}  // namespace tavik::server
