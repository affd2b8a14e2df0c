/*
 * Decides which model ids, file names and paths are acceptable, and lists and deletes the model
 * folders below the models root. The name checks look at text only; ensure_path_within_root asks
 * the file system and so sees through links and "..". Deletion uses both, after asking the shared
 * engine state whether the model is loaded. File system calls report through error codes rather
 * than exceptions, so each caller has to look at the code.
 */
#include "engines/model_files.hpp"

#include <algorithm>
#include <system_error>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;
namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Catches names such as "C:x.gguf", which Windows reads as relative to a drive although they hold
// no slash.
bool is_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Text of a name as the interface gets it: bytes that are no UTF-8 become U+FFFD.
std::string shown(const fs::path& p) { return utf8::lossy(p.native()); }

}  // namespace

// The character set still admits "." and "..", so a valid id alone does not prove that the folder
// lies below the root; path users also need ensure_path_within_root.
bool is_valid_model_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), id_char);
}

Status check_model_id(std::string_view id) {
  if (!is_valid_model_id(id)) return fail_text(std::string(kBadModelId));
  return {};
}

bool is_valid_gguf_filename(std::string_view name) {
  if (name.empty() || name.size() > 180) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.size() < 5) return false;
  std::string tail;
  for (char c : name.substr(name.size() - 5)) tail.push_back(lower(c));
  if (tail != ".gguf") return false;
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (is_drive_prefix(name)) return false;
  return true;
}

Status ensure_path_within_root(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return fail("模型根目录校验失败: {}", ec.message());
  fs::path t = fs::canonical(target, ec);
  if (ec) return fail("模型目标路径校验失败: {}", ec.message());
  auto ri = r.begin();
  auto ti = t.begin();
  // Compares whole components, not characters: with root /data/models the target /data/models2
  // fails at "models2", where a plain prefix test would accept it. A target that ends early, such
  // as /data, fails too, while the root itself passes.
  for (; ri != r.end(); ++ri, ++ti) {
    if (ti == t.end() || *ri != *ti) return fail_text(std::string(kBadModelPath));
  }
  return {};
}

// The unit is chosen before rounding: 1572864 bytes give "1.5 MB", while 1048575 bytes are still
// below one MB and print as "1024 KB".
std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  const double b = static_cast<double>(bytes);
  if (bytes >= gib) return fmt::format("{:.1f} GB", b / static_cast<double>(gib));
  if (bytes >= mib) return fmt::format("{:.1f} MB", b / static_cast<double>(mib));
  return fmt::format("{:.0f} KB", b / static_cast<double>(kib));
}

std::string_view file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".gguf" gives an empty result,
  // "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Result<OrderedJson> list_local_models(const EngineSettings& settings, const std::optional<std::string>& data_root) {
  const fs::path root = settings.models_dir(data_root);
  std::error_code ec;
  if (!fs::exists(fs::status(root, ec))) return OrderedJson::array();
  fs::directory_iterator it(root, ec);
  if (ec) return fail("读取模型目录失败: {}", ec.message());
  OrderedJson out = OrderedJson::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while walking ends the listing with the records gathered so far; only failing to
    // open the root is reported.
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    fs::directory_iterator files(it->path(), e2);
    if (e2) continue;
    for (; files != fs::directory_iterator(); files.increment(e2)) {
      if (e2) break;
      const fs::path& f = files->path();
      if (file_extension(f.filename().native()) != "gguf") continue;
      std::error_code e3;
      auto size = fs::file_size(f, e3);
      if (e3) break;  // gone since the listing: the folder gives nothing
      out.push_back(OrderedJson{{"id", shown(it->path().filename())},
                     {"filename", shown(f.filename())},
                     {"path", shown(f)},
                     {"size_bytes", size},
                     {"display_size", format_size(size)}});
      // One record per model folder, so the remaining files are not looked at.
      break;
    }
  }
  return out;
}

Result<Json> delete_local_model(const EngineSettings& settings, ManagedEngineState& engine, const std::string& model_id,
                                const std::optional<std::string>& data_root) {
  if (auto r = check_model_id(model_id); !r) return std::unexpected(r.error());
  {
    auto loaded = engine.current_model.lock();
    if (!loaded) return fail_text(std::string(lock_error_text));
    // The dereferences go through the lock result, the guard and the optional; the optional is
    // tested first because no model may be loaded. The lock ends with this block, before the file
    // system work.
    if (**loaded && ***loaded == model_id) return fail_text("该模型正在运行中，请先停止引擎再删除");
  }
  const fs::path root = settings.models_dir(data_root);
  const fs::path folder = root / model_id;
  std::error_code ec;
  // Comes before the path check, which would turn a missing folder into an error instead of this
  // answer.
  if (!fs::exists(folder, ec)) return Json("模型不存在");
  if (auto r = ensure_path_within_root(root, folder); !r) return std::unexpected(r.error());
  // The check above accepts the root itself, which the id "." resolves to; without this line
  // remove_all would delete every model.
  if (fs::canonical(folder, ec) == fs::canonical(root, ec)) return fail_text(std::string(kBadModelPath));
  fs::remove_all(folder, ec);
  if (ec) return fail("删除模型失败: {}", ec.message());
  log::outf("[ModelManager] 模型 {} 已删除", model_id);
  return Json("删除成功");
}

}  // namespace orbitane::engines
