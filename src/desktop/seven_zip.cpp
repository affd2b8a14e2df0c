/*
 * Runs the 7-Zip command line program to list or unpack an archive. Both operations go through one
 * runner that sets the deadline and turns a non-zero exit into an error text. A listing's output
 * is then parsed line by line into archive entries, whereas extraction reports only success or
 * failure.
 */
#include "desktop/seven_zip.hpp"

#include <chrono>

#include "core/desktop_entry.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "desktop/child_run.hpp"
#include "platform/platform.hpp"

namespace orbitane::desktop {
namespace {

// A helper program's deadline: the op's own, else ten minutes.
std::chrono::steady_clock::time_point deadline_of(const SkillOpEnv& env) {
  // The earlier time wins: an op deadline 20 minutes away is cut to 10, one 2 minutes away stands.
  auto fallback = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  return std::min(env.deadline, fallback);
}

Result<ChildRun> run(const SkillOpEnv& env, const std::string& program, const std::vector<std::string>& args) {
  if (!env.platform || !env.platform->processes) return fail_text("child processes are not available");
  platform::SpawnOptions o;
  o.env["LC_ALL"] = "C.UTF-8";
  auto r = run_to_end(*env.platform->processes, program, args, deadline_of(env), o);
  if (!r) return r;
  // Any exit code but 0 fails the run, whatever was printed. The reason comes from standard error,
  // or from standard output when that is empty.
  if (r->code != 0) {
    std::string why(trim(utf8::lossy(r->err.empty() ? r->out : r->err)));
    return fail("7-Zip failed ({}): {}", r->code, why);
  }
  return r;
}

}  // namespace

std::optional<std::string> find_seven_zip(const SkillOpEnv& env) {
  for (const char* name : {"7z", "7zz", "7za"}) {
    if (auto p = desktop_entry::find_on_path(name, env.places.search_path)) return p;
  }
  return std::nullopt;
}

std::vector<ArchiveItem> parse_seven_zip_listing(std::string_view text) {
  std::vector<ArchiveItem> out;
  ArchiveItem item;
  bool open = false;  // an entry's block is being read
  // Stores the entry being read, if it has a name, and resets the state. A second call in a row
  // does nothing, so a blank line followed by a "Path" line stores the entry once.
  auto flush = [&] {
    if (open && !item.name.empty()) out.push_back(std::move(item));
    item = ArchiveItem{};
    open = false;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first " = " only, so "Path = a = b" yields the name "a = b".
    auto eq = line.find(" = ");
    if (eq == std::string_view::npos) {
      if (line.empty()) flush();
      continue;
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Path") {
      // A new "Path" ends the previous block even without a blank line between them.
      flush();
      open = true;
      item.name = std::string(value);
      continue;
    }
    if (!open) continue;
    if (key == "Folder") item.folder = value == "+";
    if (key == "Size") {
      std::uint64_t n = 0;
      // Reads the leading digits only; an empty value gives 0.
      for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      item.size = n;
    }
    // "A -rw-r--r--", "D drwxr-xr-x", "A_ -lrwxrwxrwx": the Unix type letter follows a "-".
    if (key == "Attributes") {
      if (value.starts_with('D')) item.folder = true;
      // In "A_ -lrwxrwxrwx" the " -" is found at 2 and the letter at 4 is 'l', a link; in "A
      // -rw-r--r--" the letter at 3 is 'r', so it is not.
      auto dash = value.find(" -");
      if (dash != std::string_view::npos && dash + 2 < value.size() && value[dash + 2] == 'l') item.link = true;
    }
    if (key == "Symbolic Link" && !value.empty()) item.link = true;
    if (key == "Hard Link" && !value.empty()) item.link = true;
  }
  // The text may end without a blank line, which would otherwise lose the last entry.
  flush();
  return out;
}

Result<std::vector<ArchiveItem>> seven_zip_list(const SkillOpEnv& env, const std::string& program,
                                                const std::string& archive) {
  // "-slt" prints the "Key = value" blocks the parser expects, and "--" keeps an archive name
  // starting with "-" from being read as a switch.
  auto r = run(env, program, {"l", "-slt", "-ba", "-sccUTF-8", "--", archive});
  if (!r) return std::unexpected(r.error());
  return parse_seven_zip_listing(r->out);
}

Status seven_zip_extract(const SkillOpEnv& env, const std::string& program, const std::string& archive,
                         const std::string& into) {
  // Into an empty folder of ours: -aos would only matter for duplicate names inside the archive.
  auto r = run(env, program, {"x", "-aos", "-y", "-sccUTF-8", "-o" + into, "--", archive});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orbitane::desktop
