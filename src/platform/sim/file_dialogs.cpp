/*
 * Plays the user of file dialogs from two queues, one of path lists and one of yes/no answers,
 * each used up first in, first out. Both open and save draw on the path queue and log their
 * options, while message neither logs nor looks at its arguments. With a queue empty, the answer
 * is a cancel or a no.
 */
#include "platform/sim/file_dialogs.hpp"

namespace orbitane::platform {

Result<std::optional<std::vector<std::string>>> SimFileDialogs::open(const FileDialogOptions& options) {
  std::lock_guard lk(mu_);
  asked_.push_back(options);
  if (paths_.empty()) return std::optional<std::vector<std::string>>();
  auto p = std::move(paths_.front());
  paths_.pop_front();
  return std::optional(std::move(p));
}

Result<std::optional<std::string>> SimFileDialogs::save(const FileDialogOptions& options) {
  auto r = open(options);
  // Safe to dereference r, since open returns no error. An empty list counts as cancelled here,
  // and of several paths only the first is used.
  if (!*r || (*r)->empty()) return std::optional<std::string>();
  return std::optional<std::string>((**r).front());
}

Result<bool> SimFileDialogs::message(const std::string&, const std::string&, DialogKind, DialogButtons) {
  std::lock_guard lk(mu_);
  if (confirms_.empty()) return false;
  bool yes = confirms_.front();
  confirms_.pop_front();
  return yes;
}

void SimFileDialogs::answer_paths(std::vector<std::string> paths) {
  std::lock_guard lk(mu_);
  paths_.push_back(std::move(paths));
}

void SimFileDialogs::answer_confirm(bool yes) {
  std::lock_guard lk(mu_);
  confirms_.push_back(yes);
}

std::vector<FileDialogOptions> SimFileDialogs::asked() const {
  std::lock_guard lk(mu_);
  return asked_;
}

std::shared_ptr<FileDialogs> make_sim_file_dialogs() { return std::make_shared<SimFileDialogs>(); }

}  // namespace orbitane::platform
