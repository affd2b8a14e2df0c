#include "desktop/applications.hpp"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "core/desktop_entry.hpp"
#include "core/utf8.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;
namespace {

// The program file `path` names: itself when it is an executable file, or a bare name's match on
// PATH; nothing for anything else (documents, folders, missing files).
std::optional<fs::path> program_file(const std::string& path) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (path.find('/') != std::string::npos) {
    if (executable(path)) return fs::path(path);
    return std::nullopt;
  }
  if (path.empty()) return std::nullopt;
  if (auto found = desktop_entry::find_on_path(path)) return fs::path(*found);
  return std::nullopt;
}

// The program and arguments a desktop entry file launches: its Exec line with the field codes
// the menus fill in left out ("%f", "%U"...; "%c" is the entry's name, "%k" its file, "%%" a
// percent sign). None when the file is no application entry with a program that can be found.
std::optional<std::vector<std::string>> entry_command(const fs::path& file) {
  auto text = desktop_entry::read_file(file);
  if (!text || desktop_entry::value(*text, "Type") != "Application") return std::nullopt;
  auto exec = desktop_entry::value(*text, "Exec");
  if (!exec) return std::nullopt;
  auto words = desktop_entry::exec_arguments(*exec);
  if (!words || words->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& w : *words) {
    if (w.size() == 2 && w[0] == '%' && w[1] != '%') {
      if (w[1] == 'c') out.push_back(desktop_entry::value(*text, "Name").value_or(""));
      if (w[1] == 'k') out.push_back(file.string());
      continue;  // file and address codes: nothing to hand over; %i: no icon
    }
    std::string a;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] != '%' || i + 1 == w.size()) {
        a += w[i];
      } else if (w[++i] == '%') {
        a += '%';
      }
    }
    out.push_back(std::move(a));
  }
  if (out.front().find('/') == std::string::npos) {
    auto found = desktop_entry::find_on_path(out.front());
    if (!found) return std::nullopt;
    out.front() = *found;
  }
  return out;
}

bool is_desktop_entry(const std::string& path) {
  struct stat st;
  return path.size() > 8 && path.ends_with(".desktop") && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_uri(std::string_view path) {
  if (path.find(':') == std::string_view::npos) return false;
  if (path.size() < 2) return true;
  if (path.starts_with("\\\\") || path[1] == ':') return false;
  // File paths of this system: absolute, relative to here or to the home folder.
  if (path.starts_with('/') || path.starts_with("./") || path.starts_with("../") || path.starts_with("~/")) return false;
  return true;
}

Result<Json> open_local_application(platform::Launcher& launcher, const std::string& path,
                                    const std::optional<std::vector<std::string>>& args) {
  if (is_uri(path)) {
    if (auto st = launcher.open(path); !st) return fail_text("Failed to open URI protocol: " + st.error());
    return Json("Opened via URI Protocol: " + path);
  }
  if (is_desktop_entry(path)) {
    // Launched as the menus launch it; an opener would show the entry as text.
    if (auto command = entry_command(path)) {
      std::vector<std::string> rest(command->begin() + 1, command->end());
      for (const auto& a : args.value_or(std::vector<std::string>{})) rest.push_back(a);
      auto started = launcher.start(command->front(), rest);
      if (!started) return fail_text("Failed to start application entry: " + started.error().text);
      return Json("application entry started: " + path);
    }
    return fail_text("Failed to start application entry: " + path + " names no program that can be started");
  }
  if (auto program = program_file(path)) {
    auto started = launcher.start(*program, args.value_or(std::vector<std::string>{}));
    if (started) return Json("executable started: " + path);
    if (!started.error().not_a_program) return fail_text("Failed to start executable: " + started.error().text);
    // Marked executable but no program (a document on a file system that marks every file so).
    if (auto st = launcher.open(path); !st) {
      return fail_text("Direct launch failed (" + started.error().text + "), Shell fallback failed: " + st.error());
    }
    return Json("Fallback: Opened via Shell: " + path);
  }
  if (auto st = launcher.open(path); !st) return fail_text("Failed to shell open: " + st.error());
  return Json("Opened via Shell (Default Association): " + path);
}

bool cmd_show_system_modal(platform::MessageBox& box, const std::string& title, const std::string& message,
                           const std::string& level) {
  const std::string l = utf8::to_lower(level);
  const auto kind = l == "error"     ? platform::MessageLevel::error
                    : l == "warning" ? platform::MessageLevel::warning
                                     : platform::MessageLevel::info;
  return box.confirm(title, message, kind);
}

}  // namespace orbitane::desktop
