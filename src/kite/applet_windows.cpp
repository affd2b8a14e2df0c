/*
 * Decides whether a package command may touch a path, a data root or a project on behalf of the
 * window that called it. Caller::of turns a window label into a Caller, copying the recorded scope
 * under the registry's mutex, and the may_ functions then work on that copy without the lock. An
 * unconfined caller passes each of them at once. A confined one without a scope is refused, and
 * otherwise its paths are compared with the scope after both sides are resolved.
 */
#include "kite/applet_windows.hpp"

#include "core/utf8.hpp"
#include "core/zip_archive.hpp"
#include "kite/package_format.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoScopeText = "拒绝访问: 此小程序窗口没有登记打开的应用";

// The path with "." and ".." resolved and the links of its existing part followed.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : r;
}

bool within(const fs::path& path, const fs::path& folder) {
  const fs::path p = resolved(path), f = resolved(folder);
  auto pi = p.begin();
  // Whole components are compared, so the folder /a/b holds /a/b/c and /a/b itself but not /a/bc,
  // which a plain string prefix would let in.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

Status outside(const fs::path& path) { return fail("拒绝访问: 路径不在此小程序的应用目录内: {}", path.string()); }

// A confined caller works in the default data root only: a root it names could be anyone's.
Status may_name_root(const std::optional<std::string>& custom_root) {
  if (custom_root) return fail("拒绝访问: 此小程序不能指定数据根目录: {}", *custom_root);
  return {};
}

}  // namespace

bool is_applet_window(std::string_view label) { return label.starts_with(kAppletLabelPrefix); }

bool is_package_path(const fs::path& path) {
  const std::string ext = utf8::to_lower(path.extension().string());
  return ext == ".kite" || ext == ".obapp";
}

void AppletWindows::opened(std::string label, AppletScope scope) {
  std::lock_guard lock(mu_);
  scopes_.insert_or_assign(std::move(label), std::move(scope));
}

void AppletWindows::closed(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto it = scopes_.find(label); it != scopes_.end()) scopes_.erase(it);
}

std::optional<AppletScope> AppletWindows::scope_of(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = scopes_.find(label);
  if (it == scopes_.end()) return std::nullopt;
  return it->second;
}

Caller Caller::of(const AppletWindows& windows, std::string_view label) {
  if (!is_applet_window(label)) return application();
  // A mini-app label without a record keeps confined true with an empty scope, so a missed lookup
  // ends in refusal and not in the application's rights.
  return Caller{true, windows.scope_of(label)};
}

Status may_read(const Caller& c, const fs::path& path) {
  if (!c.confined) return {};
  if (!c.scope) return fail_text(std::string(kNoScopeText));
  return within(path, c.scope->folder) ? Status{} : outside(path);
}

Status may_write_page(const Caller& c, const fs::path& path) {
  if (!c.confined) return {};
  if (!c.scope) return fail_text(std::string(kNoScopeText));
  // With a plain page the folder does not count: a window running /p/a.html may write that one
  // file but not /p/b.html beside it.
  const bool ok = is_package_path(c.scope->source) ? within(path, c.scope->folder)
                                                   : resolved(path) == resolved(c.scope->source);
  return ok ? Status{} : outside(path);
}

Status may_rewrite_package(const Caller& c, const fs::path& path) {
  if (!c.confined) return {};
  if (!c.scope) return fail_text(std::string(kNoScopeText));
  return is_package_path(c.scope->source) && resolved(path) == resolved(c.scope->source) ? Status{} : outside(path);
}

Status may_unpack(const Caller& c, const fs::path& path, const std::optional<std::string>& custom_root) {
  if (!c.confined) return {};
  if (auto st = may_name_root(custom_root); !st) return st;
  return may_rewrite_package(c, path);
}

Status may_pack_project(const Caller& c, const std::string& project_id, const std::optional<std::string>& custom_root) {
  if (!c.confined) return {};
  if (auto st = may_name_root(custom_root); !st) return st;
  if (!c.scope) return fail_text(std::string(kNoScopeText));
  // Stays empty for a plain page, an archive that does not open or a manifest that names no
  // project. An empty optional differs from every string, so the comparison below then refuses,
  // even for an empty project_id.
  std::optional<std::string> own;
  if (is_package_path(c.scope->source)) {
    if (auto archive = zip::Archive::open_file(c.scope->source)) {
      if (auto index = archive->find(kManifestEntry)) {
        if (auto text = archive->read(*index, kMaxRecordBytes)) own = project_id_of_manifest(*text);
      }
    }
  }
  if (own != project_id) return fail("拒绝访问: 此小程序不能打包项目 {}", project_id);
  return {};
}

}  // namespace orbitane::kite
