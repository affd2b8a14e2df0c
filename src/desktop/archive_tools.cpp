/*
 * Drives external archive programs and turns their text output into the same ArchiveItem entries
 * the library reader gives. The search path decides which tools are available; list_with_tools
 * tries them in order and returns the listing with the tool that produced it, so the caller can
 * hand that same tool to tool_extract. Each command goes through run(), which applies the deadline
 * and locale and makes a non-zero exit an error.
 */
#include "desktop/archive_tools.hpp"

#include <chrono>

#include "core/desktop_entry.hpp"
#include "core/json.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "desktop/child_run.hpp"
#include "platform/platform.hpp"

namespace orbitane::desktop {
namespace {

// A helper program's deadline: the op's own, else ten minutes.
std::chrono::steady_clock::time_point deadline_of(const SkillOpEnv& env) {
  auto fallback = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  return std::min(env.deadline, fallback);
}

// Any non-zero exit code counts as failure, even if some output was produced. The message prefers
// stderr and falls back to stdout, since a tool may report its trouble there; lossy decoding keeps
// invalid bytes out of the text.
Result<ChildRun> run(const SkillOpEnv& env, const std::string& program, const std::vector<std::string>& args) {
  const std::string name = std::filesystem::path(program).filename().string();
  if (!env.platform || !env.platform->processes) return fail_text("child processes are not available");
  platform::SpawnOptions o;
  o.env["LC_ALL"] = "C.UTF-8";
  auto r = run_to_end(*env.platform->processes, program, args, deadline_of(env), o);
  if (!r) return r;
  if (r->code != 0) {
    std::string why(trim(utf8::lossy(r->err.empty() ? r->out : r->err)));
    return fail("{} failed ({}): {}", name, r->code, why);
  }
  return r;
}

}  // namespace

namespace {

std::vector<ArchiveTool> archive_tools(const SkillOpEnv& env) {
  std::vector<ArchiveTool> out;
  // The names are alternatives for one tool, so the first match ends the search and 7-Zip is
  // listed at most once.
  for (const char* name : {"7z", "7zz", "7za"}) {
    if (auto p = desktop_entry::find_on_path(name, env.places.search_path)) {
      out.push_back(ArchiveTool{"7zip", *p, *p});
      break;
    }
  }
  auto unar = desktop_entry::find_on_path("unar", env.places.search_path);
  auto lsar = desktop_entry::find_on_path("lsar", env.places.search_path);
  // unar cannot list in the form needed here, so it counts only when lsar is present too.
  if (unar && lsar) out.push_back(ArchiveTool{"unar", *lsar, *unar});
  return out;
}

}  // namespace

std::optional<ArchiveTool> find_archive_tool(const SkillOpEnv& env) {
  auto tools = archive_tools(env);
  if (tools.empty()) return std::nullopt;
  return tools.front();
}

Result<std::optional<ToolListing>> list_with_tools(const SkillOpEnv& env, const std::string& archive) {
  std::optional<std::string> first_error;
  for (auto& tool : archive_tools(env)) {
    auto items = tool_list(env, tool, archive);
    if (items) return ToolListing{std::move(tool), std::move(*items)};
    // The first error is kept because it comes from the preferred tool; a later success discards
    // it.
    if (!first_error) first_error = items.error();
  }
  if (first_error) return std::unexpected(*first_error);
  // Reached only when no tool was found, which is an answer of none and not an error.
  return std::optional<ToolListing>();
}

std::vector<ArchiveItem> parse_seven_zip_listing(std::string_view text) {
  std::vector<ArchiveItem> out;
  ArchiveItem item;
  bool open = false;  // an entry's block is being read
  // Stores the block being read, if it has a name, and resets the item so that no flag or size
  // leaks into the next entry.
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
    // Splitting at the first " = " keeps later ones in the value: "Path = a = b" names the entry
    // "a = b".
    auto eq = line.find(" = ");
    if (eq == std::string_view::npos) {
      if (line.empty()) flush();
      continue;
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Path") {
      // A new Path also closes the block before it, so a missing blank line does not merge two
      // entries.
      flush();
      open = true;
      item.name = std::string(value);
      continue;
    }
    // Properties that come before the first Path, or after a blank line, belong to no entry.
    if (!open) continue;
    if (key == "Folder") item.folder = value == "+";
    if (key == "Size") {
      std::uint64_t n = 0;
      // Reading stops at the first non-digit, and an empty value, which a listing may give for a
      // folder, leaves 0.
      for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      item.size = n;
    }
    // "A -rw-r--r--", "D drwxr-xr-x", "A_ -lrwxrwxrwx": the Unix type letter follows a "-".
    if (key == "Attributes") {
      if (value.starts_with('D')) item.folder = true;
      // In "A_ -lrwxrwxrwx" the " -" is found at index 2, so the type letter is at index 4: "l", a
      // link.
      auto dash = value.find(" -");
      if (dash != std::string_view::npos && dash + 2 < value.size() && value[dash + 2] == 'l') item.link = true;
    }
    if (key == "Symbolic Link" && !value.empty()) item.link = true;
    if (key == "Hard Link" && !value.empty()) item.link = true;
  }
  // The last block may end with the text instead of a blank line.
  flush();
  return out;
}

std::vector<ArchiveItem> parse_lsar_listing(std::string_view text) {
  std::vector<ArchiveItem> out;
  auto json = parse_json(text, 16);
  // Unusable JSON gives an empty list, not an error, so the caller cannot tell it from an archive
  // without entries.
  if (!json || !json->is_object()) return out;
  auto contents = json->find("lsarContents");
  if (contents == json->end() || !contents->is_array()) return out;
  // Flags count as set when given as a non-zero number or as true; a missing key or another type
  // means not set.
  auto flag = [](const Json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && ((it->is_number() && it->get<double>() != 0) || (it->is_boolean() && it->get<bool>()));
  };
  for (const Json& e : *contents) {
    if (!e.is_object()) continue;
    auto name = e.find("XADFileName");
    if (name == e.end() || !name->is_string()) continue;
    ArchiveItem item;
    item.name = name->get<std::string>();
    item.folder = flag(e, "XADIsDirectory");
    item.link = flag(e, "XADIsLink") || flag(e, "XADIsHardLink") || e.contains("XADLinkDestination");
    // A size that is missing or not an unsigned integer stays 0.
    if (auto size = e.find("XADFileSize"); size != e.end() && size->is_number_unsigned()) item.size = size->get<std::uint64_t>();
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<ArchiveItem>> tool_list(const SkillOpEnv& env, const ArchiveTool& tool, const std::string& archive) {
  if (tool.kind == "unar") {
    auto r = run(env, tool.lister, {"-j", "--", archive});
    if (!r) return std::unexpected(r.error());
    return parse_lsar_listing(r->out);
  }
  // "--" ends the options, so an archive whose name starts with a dash is still taken as a file.
  auto r = run(env, tool.lister, {"l", "-slt", "-ba", "-sccUTF-8", "--", archive});
  if (!r) return std::unexpected(r.error());
  return parse_seven_zip_listing(r->out);
}

Status tool_extract(const SkillOpEnv& env, const ArchiveTool& tool, const std::string& archive, const std::string& into) {
  // Into an empty folder of ours: skipping only matters for names the archive holds twice.
  auto r = tool.kind == "unar" ? run(env, tool.unpacker, {"-q", "-s", "-D", "-o", into, "--", archive})
                               : run(env, tool.unpacker, {"x", "-aos", "-y", "-sccUTF-8", "-o" + into, "--", archive});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orbitane::desktop
