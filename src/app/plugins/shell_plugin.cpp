/*
 * Runs programs and opens addresses, files and folders for a page. shell_execute, open_url and
 * open_path first ask the authority, and go on with the call's other checks only once it permits.
 * Programs go through run_captured and come back as exit code and output; the openers end in one
 * launcher call and answer its status.
 */
#include "app/plugins/shell_plugin.hpp"

#include <filesystem>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "engines/captured_run.hpp"

namespace orbitane::app::plugins {
namespace fs = std::filesystem;
namespace {

// An absent name and an empty one both mean the desktop's choice.
Status no_other_program(const std::optional<std::string>& with) {
  // The program a target opens in is the desktop's choice; a page does not name one.
  if (with && !with->empty()) return fail_text("opening with a named program is not allowed");
  return {};
}

}  // namespace

Result<Json> shell_execute(platform::Processes& processes, const context::Authority& authority,
                           context::ScopeSet scopes, std::string_view program, const std::vector<std::string>& args,
                           const Json& options) {
  auto entry = authority.permit_program("shell", scopes, program);
  if (!entry) return std::unexpected(entry.error());
  // The scope entry decides about arguments as a whole: without any_args, a single one refuses the
  // call, with the text used for a program outside the scope.
  if (!entry->any_args && !args.empty()) return fail_text(context::program_not_allowed_text(program));
  platform::SpawnOptions o;
  if (options.is_object()) {
    // A cwd that is not text is ignored, but a text that is no absolute path refuses the call, so
    // a relative folder is not resolved against this process's own.
    if (auto cwd = options.find("cwd"); cwd != options.end() && cwd->is_string()) {
      auto p = paths::outside_path(cwd->get_ref<const std::string&>());
      if (!p || !p->is_absolute()) return fail("invalid working folder {}", cwd->get<std::string>());
      o.working_dir = *p;
    }
    // An env that is not an object is ignored; inside one, a value that is not text, as in {"A":
    // 1}, refuses the call before anything starts.
    if (auto env = options.find("env"); env != options.end() && env->is_object()) {
      for (const auto& [k, v] : env->items()) {
        if (!v.is_string() || k.empty() || k.find_first_of("=\\0") != std::string::npos ||
            v.get_ref<const std::string&>().find('\0') != std::string::npos)
          return fail("invalid environment variable {}", k);
        o.env[k] = v.get<std::string>();
      }
    }
  }
  // The command comes from the scope entry; the page's name served only to find it.
  auto run = engines::run_captured(processes, entry->cmd, args, std::move(o));
  if (!run) return std::unexpected(run.error());
  // A nonzero exit code is passed on as data, not turned into an error here. Output may be any
  // bytes, so it is made valid UTF-8 for the JSON answer.
  return Json{{"code", run->exit_code},
              {"signal", nullptr},
              {"stdout", utf8::lossy(run->out)},
              {"stderr", utf8::lossy(run->err)}};
}

Status open_url(platform::Launcher& launcher, const context::Authority& authority, context::ScopeSet scopes,
                std::string_view url, const std::optional<std::string>& with) {
  if (auto st = authority.permit_url("opener", scopes, url); !st) return st;
  if (auto st = no_other_program(with); !st) return st;
  return launcher.open(std::string(url));
}

Status open_path(platform::Launcher& launcher, const context::Authority& authority, context::ScopeSet scopes,
                 std::string_view path, const std::optional<std::string>& with) {
  auto p = authority.permit_path("opener", scopes, path);
  if (!p) return std::unexpected(p.error());
  if (auto st = no_other_program(with); !st) return st;
  std::error_code ec;
  // Checks the path the authority answered, the same one that is opened. With ec, a lookup that
  // fails counts as missing instead of throwing.
  if (!fs::exists(*p, ec)) return fail("failed to open path {}: No such file or directory (os error 2)", p->string());
  return launcher.open(p->string());
}

Status reveal_item_in_dir(platform::Launcher& launcher, std::string_view path) {
  auto p = paths::outside_path(path);
  if (!p || !p->is_absolute()) return fail("invalid path {}", path);
  std::error_code ec;
  fs::path item = p->lexically_normal();
  // The link itself is looked at, not its target, so a link that leads nowhere can still be
  // revealed in its folder.
  if (!fs::exists(fs::symlink_status(item, ec))) return fail("failed to reveal {}: No such file or directory (os error 2)", item.string());
  return launcher.open(item.has_parent_path() ? item.parent_path().string() : item.string());
}

}  // namespace orbitane::app::plugins
