#pragma once
// Every kind of window of the interface's catalogue as the interface asks the shell for it
// (tests/web/fixtures/windows.json, kept equal to the interface's own code by its unit tests).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/window.hpp"

namespace orbitane::app::test_windows {

struct Case {
  std::string kind;
  Json options;
};

inline std::vector<Case> catalogue_cases() {
  std::ifstream in(std::string(ORBITANE_SOURCE_DIR) + "/tests/web/fixtures/windows.json");
  Json all = Json::parse(in);
  std::vector<Case> out;
  for (const auto& c : all) out.push_back({c["kind"].get<std::string>() + " " + to_compact(c["request"]), c["options"]});
  return out;
}

// The window's configuration against the options it was made from.
inline void expect_config(const shell::Window& w, const Json& o, const std::string& what) {
  const shell::WindowConfig& c = w.config();
  EXPECT_EQ(c.label, o["label"]) << what;
  EXPECT_EQ(c.url, o["url"]) << what;
  EXPECT_EQ(c.title, o["title"]) << what;
  EXPECT_EQ(c.width, o["width"].get<double>()) << what;
  EXPECT_EQ(c.height, o["height"].get<double>()) << what;
  const std::pair<const char*, bool> flags[] = {
      {"center", c.centered},         {"visible", c.visible},         {"decorations", c.decorations},
      {"transparent", c.transparent}, {"shadow", c.shadow},           {"alwaysOnTop", c.always_on_top},
      {"skipTaskbar", c.skip_taskbar}, {"resizable", c.resizable},     {"maximized", c.maximized},
  };
  for (const auto& [key, value] : flags) EXPECT_EQ(value, o[key].get<bool>()) << what << ": " << key;
}

}  // namespace orbitane::app::test_windows
