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
#include "core/uuid.hpp"
#include "core/zip_archive.hpp"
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

// Where entry `e` goes: `dest` joined with `rest` (a part of its name, "\" read as "/"), or none
// when the name is not safe: it holds a NUL, is absolute or has a drive or network prefix, or its
// "." and ".." parts would lead out of `dest`.
std::optional<fs::path> safe_target(const zip::Entry& e, const std::string& name, std::string_view rest,
                                    const fs::path& dest) {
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
  fs::path out = dest;
  for (auto c : parts) out /= std::string(c);
  return out;
}

// Writes the entry's bytes into a new file `out` (replacing one of that name). Error: the cause's
// text.
Status extract_file(const zip::Archive& archive, std::uint64_t index, const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (ec) return fail_text(os_error_text(ec));
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return fail_text(os_error_text(errno));
  if (auto st = archive.copy_to(index, fd.get(), 64 * 1024); !st) return st;
  if (::close(fd.release()) != 0) return fail_text(os_error_text(errno));
  return {};
}

// Extracts every safe entry whose name (with "\" read as "/") starts with `prefix` into `dest`,
// the rest of the name below it.
Status extract_tree(const zip::Archive& archive, std::string_view prefix, bool keep_prefix, const fs::path& dest) {
  for (std::uint64_t i = 0; i < archive.size(); ++i) {
    auto e = archive.entry(i);
    if (!e) return std::unexpected(e.error());
    std::string name = e->name;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = keep_prefix ? std::string_view(name) : std::string_view(name).substr(prefix.size());
    if (rest.empty()) continue;
    auto out = safe_target(*e, name, rest, dest);
    if (!out) continue;
    if (name.ends_with('/')) {
      std::error_code ec;
      fs::create_directories(*out, ec);
      if (ec) return fail_text(os_error_text(ec));
    } else if (auto st = extract_file(archive, i, *out); !st) {
      return st;
    }
  }
  return {};
}

// A session folder filled beside its final place, removed unless it was moved there.
class Staging {
 public:
  explicit Staging(fs::path p) : path_(std::move(p)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void moved() { path_.clear(); }

 private:
  fs::path path_;
};

void log_existing(const std::string& id) {
  log::outf("[Unpacker] 本地已存在项目 {} 的数据，跳过知识库覆盖。", log::quoted(id));
}

// Installs the package's knowledge data as `target`, which does not exist: all of it or nothing.
Status install_knowledge(const zip::Archive& archive, const fs::path& target, const std::string& id) {
  log::outf("[Unpacker] 正在将知识库数据解压到: {}", log::quoted(target.string()));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail_text(os_error_text(ec));
  // A hidden name in the same folder, so that the final step is one rename.
  Staging staging(target.parent_path() / ("." + target.filename().string() + ".unpacking-" + uuid_v4()));
  if (::mkdir(staging.path().c_str(), 0777) != 0) return fail_text(os_error_text(errno));
  if (auto st = extract_tree(archive, kDataPrefix, false, staging.path()); !st) return st;
  // A package without knowledge data leaves no empty session folder that would stand in the way of
  // a later one that has it.
  if (fs::is_empty(staging.path(), ec)) return {};
  Status checked;
  walk_folder(staging.path(), [&](const fs::directory_entry& e, const std::string& rel) {
    if (!checked || !is_database_file(e.path())) return;
    if (auto st = check_database(e.path()); !st) checked = fail("知识库数据已损坏: {}: {}", rel, st.error());
  });
  if (!checked) return checked;
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    // Another unpack of the same project got there first: its data stands, as for any existing one.
    if (e == EEXIST || e == ENOTEMPTY) {
      log_existing(id);
      return {};
    }
    return fail_text(os_error_text(e));
  }
  staging.moved();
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

Result<std::string> unpack_kite_package(const Places& places, kb::KnowledgeBaseState& kb, const std::string& path,
                                        const std::optional<std::string>& custom_root) {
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
  auto made = make_private_folder(places.temp, "orbitane_unpack_");
  if (!made) return std::unexpected(made.error());
  const fs::path unpack = *made;

  auto manifest = archive->find(kManifestEntry);
  if (!manifest) return fail_text("压缩包内找不到 manifest.json");
  if (auto s = extract_file(*archive, *manifest, unpack / kManifestEntry); !s) return std::unexpected(s.error());
  std::optional<std::string> project;
  if (auto text = archive->read(*manifest, kMaxRecordBytes)) project = project_id_of_manifest(*text);

  bool has_page = false;
  if (auto page = archive->find(kPageEntry)) {
    if (auto s = extract_file(*archive, *page, unpack / kPageEntry); !s) return std::unexpected(s.error());
    has_page = true;
  }
  if (auto s = extract_tree(*archive, kAssetsPrefix, true, unpack); !s) return std::unexpected(s.error());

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
  if (!project) return answer;

  const fs::path root = paths::data_root(custom_root);
  log::outf("[Unpacker] 使用数据根目录: {}", log::quoted(root.string()));
  auto target = paths::session_dir(root, *project, true);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*target, ec))) {
    log_existing(*project);
  } else if (auto s = install_knowledge(*archive, *target, *project); !s) {
    return std::unexpected(s.error());
  }
  const fs::path vectors = *target / paths::kDataDir;
  if (fs::is_directory(vectors, ec)) open_vector_table(kb, *project, vectors, width);
  return answer;
}

}  // namespace orbitane::kite
