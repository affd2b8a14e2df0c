// unpack_kite_app: the package reader.
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/session_paths.hpp"
#include "core/unique_fd.hpp"
#include "core/zip_archive.hpp"
#include "core/zip_extract.hpp"
#include "kite/database_files.hpp"
#include "kite/package_format.hpp"
#include "kite/package_walk.hpp"
#include "kite/packages.hpp"
#include "kite/work_folder.hpp"

namespace orbitane::kite {
namespace fs = std::filesystem;
namespace {

// What a zip file starts with: a local file header, an empty archive's end record, or the marker
// of a split archive. A file that starts otherwise and that libzip refuses is no zip at all.
bool starts_like_zip(int fd) {
  char head[4];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n != 4 || head[0] != 'P' || head[1] != 'K') return false;
  return (head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8);
}

bool is_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Where entry `e` goes: `rest` (a part of its name, "\" read as "/") with its "." and ".." parts
// resolved, or none when the name is not safe: it holds a NUL, is absolute or has a drive or
// network prefix, or its ".." parts would lead out of the folder.
std::optional<fs::path> safe_target(const zip::Entry& e, const std::string& name, std::string_view rest) {
  if (e.name_has_nul || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.starts_with('/') || is_drive_prefix(name)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view c = rest.substr(i, j - i);
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  fs::path out;
  for (auto c : parts) out /= std::string(c);
  return out;
}

// The cause of a failed extraction step, in the system's words.
std::string cause_of(const zip::ExtractError& e) { return e.code ? os_error_text(e.code) : e.cause; }

Status extracted(const zip::Extracted<>& r) {
  if (!r) return fail_text(cause_of(r.error()));
  return {};
}

// Extracts every safe entry whose name (with "\" read as "/") starts with `prefix` into the
// folder, the rest of the name below it (or the whole name, with `keep_prefix`).
Status extract_tree(const zip::Archive& archive, std::string_view prefix, bool keep_prefix, zip::Extraction& into) {
  return extracted(zip::extract_entries(archive, into, [&](const zip::Entry& e) -> std::optional<zip::Placement> {
    std::string name = e.name;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = keep_prefix ? std::string_view(name) : std::string_view(name).substr(prefix.size());
    if (rest.empty()) return std::nullopt;
    auto out = safe_target(e, name, rest);
    if (!out) return std::nullopt;
    return zip::Placement{*out, name.ends_with('/'), 0666};
  }));
}

void log_existing(const std::string& id) {
  log::outf("[Unpacker] 本地已存在项目 {} 的数据，跳过知识库覆盖。", log::quoted(id));
}

// Installs the package's knowledge data as `target`, which does not exist: all of it or nothing.
Status install_knowledge(const zip::Archive& archive, zip::ExtractBudget& budget, const fs::path& target,
                         const std::string& id) {
  log::outf("[Unpacker] 正在将知识库数据解压到: {}", log::quoted(target.string()));
  // A hidden name in the same folder, so that the final step is one rename; one left by an unpack
  // that was killed goes first.
  const std::string prefix = "." + target.filename().string() + ".unpacking-";
  remove_stale_work_folders(target.parent_path(), prefix);
  auto staging = WorkFolder::make(target.parent_path(), prefix, 0777);
  if (!staging) return std::unexpected(staging.error());
  auto into = zip::Extraction::open(staging->path(), budget);
  if (!into) return fail_text(cause_of(into.error()));
  if (auto st = extract_tree(archive, kDataPrefix, false, *into); !st) return st;
  // A package without knowledge data leaves no empty session folder that would stand in the way of
  // a later one that has it.
  std::error_code ec;
  if (fs::is_empty(staging->path(), ec)) return {};
  Status checked;
  walk_folder(staging->path(), [&](const fs::directory_entry& e, const std::string& rel) {
    if (!checked || !is_database_file(e.path())) return;
    if (auto st = check_database(e.path()); !st) checked = fail("知识库数据已损坏: {}: {}", rel, st.error());
  });
  if (!checked) return checked;
  if (::renameat2(AT_FDCWD, staging->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    // Another unpack of the same project got there first: its data stands, as for any existing one.
    if (e == EEXIST || e == ENOTEMPTY) {
      log_existing(id);
      return {};
    }
    return fail_text(os_error_text(e));
  }
  staging->keep();
  return {};
}


// Opens the project's vector table ahead of use; never fails the unpack.
void open_vector_table(kb::KnowledgeBaseState& kb, const std::string& id, const fs::path& folder, std::size_t width) {
  log::outf("[Unpacker] 正在连接项目向量数据库: project_id={}, dir={}", log::quoted(id), log::quoted(folder.string()));
  if (auto st = kb.vector_store->init_project(id, folder.string()); !st) {
    log::outf("[Unpacker] ⚠️ 向量数据库预初始化失败（非致命）: {}", st.error());
    return;
  }
  log::outf("[Unpacker] ✅ 已为项目 {} 初始化向量数据库连接", log::quoted(id));
  // A table of another shape holds the project's own vectors (made under another model): it is
  // kept, not dropped and made again empty, and the knowledge base decides when it is used.
  if (auto conn = kb.vector_store->get_connection(id)) {
    if (auto table = (*conn)->open_table(kb.vector_store->table_name())) {
      if (auto schema = table->schema(); schema && *schema != kb::project_table_schema(static_cast<std::int32_t>(width))) {
        log::outf("[Unpacker] 项目 {} 的向量表与当前模型的维度不同，保留原表", log::quoted(id));
        return;
      }
    }
  }
  (void)kb.vector_store->create_table_if_not_exists(id, width);
}


}  // namespace

Result<std::string> unpack_kite_package(const Places& places, const PackageSettings& settings, UnpackFolders& folders,
                                        kb::KnowledgeBaseState& kb, const Caller& caller, const std::string& path,
                                        const std::optional<std::string>& custom_root) {
  if (auto st = may_unpack(caller, path, custom_root); !st) return std::unexpected(st.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail_text(with_cause("无法打开 .kite 文件: ", os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_text(with_cause("无法打开 .kite 文件: ", os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail_text(with_cause("无法打开 .kite 文件: ", os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
  auto archive = zip::Archive::open_file(path);
  if (!archive) {
    // A damaged package (a truncated one has lost its directory) is an error, not a configuration.
    if (archive.error().kind == zip::OpenFailure::open || starts_like_zip(fd.get())) {
      return fail_text(with_cause("无法打开 .kite 文件: ", archive.error().text));
    }
    log::out("[Unpacker] 文件不是 ZIP，回退到 V1 兼容模式");
    return path;
  }
  // Unpack folders of processes that were killed go first; a failed unpack removes its own.
  remove_stale_work_folders(places.temp, kUnpackPrefix);
  auto made = WorkFolder::make(places.temp, kUnpackPrefix);
  if (!made) return std::unexpected(made.error());
  const fs::path unpack = made->path();
  zip::ExtractBudget budget(settings.unpack_limits);
  auto into = zip::Extraction::open(unpack, budget);
  if (!into) return fail_text(cause_of(into.error()));

  auto manifest = archive->find(kManifestEntry);
  if (!manifest) return fail_text("压缩包内找不到 manifest.json");
  if (auto s = extracted(into->write_entry(*archive, *manifest, std::string(kManifestEntry), 0666)); !s) {
    return std::unexpected(s.error());
  }
  std::optional<std::string> project;
  if (auto text = archive->read(*manifest, kMaxRecordBytes)) project = project_id_of_manifest(*text);

  bool has_page = false;
  if (auto page = archive->find(kPageEntry)) {
    if (auto s = extracted(into->write_entry(*archive, *page, std::string(kPageEntry), 0666)); !s) {
      return std::unexpected(s.error());
    }
    has_page = true;
  }
  if (auto s = extract_tree(*archive, kAssetsPrefix, true, *into); !s) return std::unexpected(s.error());

  const std::size_t width = kb.embedding_manager ? kb.embedding_manager->model_dimension() : 0;
  if (auto env = archive->find(kEnvEntry)) {
    auto text = archive->read(*env, kMaxRecordBytes);
    if (!text) return std::unexpected(text.error());
    if (auto needed = width_of_environment(*text); needed && *needed != width) {
      return fail("AI 环境不匹配！该应用需要 {} 维模型，但你当前配置的是 {} 维模型。请在设置中切换为兼容模型后重试。", *needed,
                  width);
    }
  }
  const std::string answer = (unpack / (has_page ? kPageEntry : kManifestEntry)).string();
  if (project) {
    const fs::path root = paths::data_root(custom_root);
    log::outf("[Unpacker] 使用数据根目录: {}", log::quoted(root.string()));
    auto target = paths::session_dir(root, *project, true);
    if (!target) return std::unexpected(target.error());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*target, ec))) {
      log_existing(*project);
    } else if (auto s = install_knowledge(*archive, budget, *target, *project); !s) {
      return std::unexpected(s.error());
    }
    const fs::path vectors = *target / paths::kDataDir;
    // Whatever stands there (a file too) is announced and tried; a failure is only reported.
    if (fs::exists(fs::symlink_status(vectors, ec))) open_vector_table(kb, *project, vectors, width);
  }
  folders.keep(std::move(*made));
  return answer;
}

}  // namespace orbitane::kite

namespace orbitane::kite {

void remove_stale_package_folders(const std::filesystem::path& temp) {
  remove_stale_work_folders(temp, kUnpackPrefix);
  remove_stale_work_folders(temp, kPackPrefix);
}

}  // namespace orbitane::kite
