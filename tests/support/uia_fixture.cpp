/*
 * Runs the fixture program as a child process and finds its window in an accessibility tree.
 * start() spawns the child, gives its stdout to a ChildOutput and returns only after the ready
 * line has come. wait_visible() then polls the tree until it lists a window with the same title
 * and process id. Once kill() has dropped the child, pid() gives 0.
 */
#include "support/uia_fixture.hpp"

#include <regex>
#include <thread>

namespace orbitane::test {

Result<std::unique_ptr<UiaFixture>> UiaFixture::start(const DesktopSession& session, Options o) {
  std::vector<std::string> args{"--title", o.title};
  args.insert(args.end(), o.scenes.begin(), o.scenes.end());
  platform::SpawnOptions so;
  so.pipe_stdout = true;
  std::string program = o.program.empty() ? std::string(ORBITANE_UIA_FIXTURE) : o.program.string();
  auto child = session.spawn(program, args, so);
  if (!child) return fail("cannot start the fixture: {}", child.error());
  std::unique_ptr<UiaFixture> f(new UiaFixture);
  f->title_ = o.title;
  f->output_ = std::make_unique<ChildOutput>((*child)->stdout_fd());
  f->child_ = std::move(*child);
  // An early return destroys f, whose destructor ends and reaps the child that was just started.
  if (!f->wait_for_line("ready\n")) return fail("the fixture did not show its window: {}", f->output_->text());
  return f;
}

UiaFixture::~UiaFixture() { kill(); }

std::uint32_t UiaFixture::pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }

bool UiaFixture::wait_for_line(const std::string& regex) { return output_->wait_for(std::regex(regex)); }

Result<platform::Element> UiaFixture::wait_visible(platform::Accessibility& tree) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Keeps the latest cause, so the error at the deadline tells an unreadable tree from a missing
  // window.
  std::string last = "the tree was not read";
  while (std::chrono::steady_clock::now() < deadline) {
    auto root = tree.root();
    if (!root) {
      last = root.error();
    } else if (auto windows = tree.children(*root)) {
      auto infos = tree.describe_all(*windows, platform::element_field::name | platform::element_field::process);
      for (std::size_t i = 0; i < windows->size(); ++i) {
        // Title and process id must both match, so a window of the same title from another process
        // is passed over.
        if (infos[i] && infos[i]->name == title_ && infos[i]->process_id == pid()) return (*windows)[i];
      }
      last = "no window named " + title_;
    } else {
      last = windows.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail_text(last);
}

void UiaFixture::kill() {
  // Lets the destructor run again after a test has already called kill().
  if (!child_) return;
  (void)child_->terminate();
  (void)child_->wait();
  child_.reset();
}

Result<std::filesystem::path> UiaFixture::copy_as(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  auto to = dir / name;
  std::filesystem::copy_file(ORBITANE_UIA_FIXTURE, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy the fixture: {}", ec.message());
  return to;
}

}  // namespace orbitane::test
