/*
 * Declares file dialogs that open no window and answer at once from queues a test fills
 * beforehand, so answers must be queued in the order the calls will come.
 */
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialogs.hpp"

namespace orbitane::platform {

// Answers with what a test queued (nothing queued: the user cancels) and keeps what was asked.
class SimFileDialogs final : public FileDialogs {
 public:
  Result<std::optional<std::vector<std::string>>> open(const FileDialogOptions& options) override;
  Result<std::optional<std::string>> save(const FileDialogOptions& options) override;
  Result<bool> message(const std::string& title, const std::string& message, DialogKind kind,
                       DialogButtons buttons) override;

  void answer_paths(std::vector<std::string> paths);
  void answer_confirm(bool yes);
  std::vector<FileDialogOptions> asked() const;

 private:
  mutable std::mutex mu_;
  // Shared by open and save. A queued empty list differs from an empty queue for open, which
  // returns it as a choice of no files.
  std::deque<std::vector<std::string>> paths_;
  std::deque<bool> confirms_;
  // Options of open and save in call order, including cancelled ones.
  std::vector<FileDialogOptions> asked_;
};

std::shared_ptr<FileDialogs> make_sim_file_dialogs();

}  // namespace orbitane::platform
