#pragma once
// The GTK 3 fixture window of the accessibility tests (programs/uia_fixture.cpp) run on a
// DesktopSession started with `accessibility`:
//
//   auto f = UiaFixture::start(*session, {.title = "Buttons", .scenes = {"buttons"}});
//   auto window = (*f)->wait_visible(*tree);          // its frame, once the tree shows it
//   ... invoke ... (*f)->wait_for_line("clicked ok-button");
//
// Scenes: "buttons", "entry=TEXT", "password=TEXT", "check", "list", "text", "labels=N",
// "selected=TEXT" (see the program). The fixture is killed and reaped when the object goes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/accessibility.hpp"
#include "platform/process.hpp"
#include "support/child_output.hpp"
#include "support/desktop_session.hpp"

namespace orbitane::test {

class UiaFixture {
 public:
  struct Options {
    std::string title = "UIA Fixture";
    std::vector<std::string> scenes;
    std::filesystem::path program;  // empty: the fixture as built
  };

  // Starts it and waits until it has shown its window (it prints "ready").
  static Result<std::unique_ptr<UiaFixture>> start(const DesktopSession& session, Options options);
  ~UiaFixture();

  std::uint32_t pid() const;
  // Waits (at most 20 s) until its output matches `regex`.
  bool wait_for_line(const std::string& regex);
  // The window's frame as `tree` shows it, once it is there (at most 15 s). Error: it did not show.
  Result<platform::Element> wait_visible(platform::Accessibility& tree) const;
  // Ends it at once (SIGKILL) and reaps it.
  void kill();

  // A copy of the fixture program named `name` in `dir`, for the rules on process names.
  static Result<std::filesystem::path> copy_as(const std::filesystem::path& dir, const std::string& name);

 private:
  UiaFixture() = default;
  std::string title_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<ChildOutput> output_;
};

}  // namespace orbitane::test
