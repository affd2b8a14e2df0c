/*
 * Keeps a registry-like tree of keys, each with an optional default value, in one JSON file. Each
 * operation on the tree loads the file afresh; changes go through update, which loads, edits and
 * saves under an exclusive lock file. Handles live in memory and hold just a key's path and
 * access, guarded by mu_, while the lock file guards the store between processes. Keys are looked
 * up by folded path but keep the spelling they were first stored with.
 */
#include "platform/linux/registry.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/file_lock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace orbitane::platform {
namespace fs = std::filesystem;
namespace {

struct StoredKey {
  // The spelling to show and save; the map's key is the folded form.
  std::string path;
  // Empty for a key that exists without a default value, saved as JSON null.
  std::optional<std::string> value;
};
using Store = std::map<std::string, StoredKey>;  // by folded path

void add_key(Store& s, const std::string& path, std::optional<std::string> value = std::nullopt) {
  // Every key on the way exists too.
  std::string so_far;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    so_far = registry_join(so_far, std::string_view(path).substr(i, j - i));
    // For Software\Classes this adds Software, then Software\Classes. try_emplace leaves an
    // existing key's spelling and value alone.
    s.try_emplace(registry_fold(so_far), StoredKey{so_far, std::nullopt});
    i = j + 1;
  }
  // Without a value the key's present one stays, so adding an existing key again changes nothing.
  if (value) s[registry_fold(path)].value = std::move(value);
}

Store seeded() {
  Store s;
  add_key(s, "Software\\Classes");
  return s;
}

// The lock is a file beside the store because save replaces the store by rename; a lock on the
// store itself would stay with the replaced file. Callers hold the result in a local until they
// are done.
Result<FileLock> lock_store(const fs::path& hive, bool exclusive) {
  fs::path lock = hive;
  lock += ".lock";
  auto l = FileLock::take(lock, exclusive);
  if (!l) return fail("cannot lock the registry store {}: {}", hive.string(), l.error());
  return l;
}

// Takes no lock itself; read_store and update see to that. A missing file gives the seeded store,
// but one that cannot be read or parsed is an error, so update does not overwrite contents it
// failed to understand.
Result<Store> load(const fs::path& hive) {
  std::error_code ec;
  if (!fs::exists(hive, ec)) {
    if (ec) return fail("cannot read the registry store {}: {}", hive.string(), ec.message());
    return seeded();
  }
  std::ifstream in(hive, std::ios::binary);
  if (!in) return fail("cannot read the registry store {}: {}", hive.string(), std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = parse_json(ss.str());
  if (!j || !j->is_object() || !j->contains("keys") || !(*j)["keys"].is_object()) {
    return fail("cannot read the registry store {}: not a registry store", hive.string());
  }
  Store s = seeded();
  for (const auto& [path, value] : (*j)["keys"].items()) {
    if (!value.is_null() && !value.is_string()) {
      return fail("cannot read the registry store {}: not a registry store", hive.string());
    }
    add_key(s, registry_join(path, {}), value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
  }
  return s;
}

// Equal stores give equal text, which update relies on to notice that nothing changed.
std::string serialize(const Store& s) {
  Json keys = Json::object();
  for (const auto& [folded, k] : s) keys[k.path] = k.value ? Json(*k.value) : Json(nullptr);
  // Texts that are not UTF-8 were already lossy on the way in; never fail the save for them.
  return Json{{"keys", keys}}.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Writes a temporary file and renames it over the store, so a reader finds the old contents or the
// new, never half of them. The temporary file sits in the same folder because rename cannot cross
// file systems.
Status save(const fs::path& hive, const std::string& text) {
  fs::path tmp = hive;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot write the registry store {}: {}", hive.string(), std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take just a part: if 60 of 100 bytes went out, the next round starts at 60 with 40
    // left.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot write the registry store {}: {}", hive.string(), std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The new store must be on disk before it replaces the old one.
  bool ok = ::fsync(fd) == 0;
  // Saved now because close may change errno. If the sync worked and the rename failed, the
  // rename's errno is taken instead.
  int e = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), hive.c_str()) != 0) {
    if (ok) e = errno;
    ::unlink(tmp.c_str());
    return fail("cannot write the registry store {}: {}", hive.string(), std::strerror(e));
  }
  return {};
}

// Also creates the store's folder, so it must run before the lock file is made there.
Status ensure_writable(const fs::path& hive) {
  std::error_code ec;
  fs::create_directories(hive.parent_path(), ec);
  if (ec) return fail("cannot write the registry store {}: {}", hive.string(), ec.message());
  const fs::path& probe = fs::exists(hive, ec) ? hive : hive.parent_path();
  if (::access(probe.c_str(), W_OK) != 0) {
    return fail("cannot write the registry store {}: {}", hive.string(), std::strerror(errno));
  }
  return {};
}

// Loads the store under a shared lock (a store whose folder does not exist yet is the fresh one).
Result<Store> read_store(const fs::path& hive) {
  std::error_code ec;
  if (!fs::exists(hive.parent_path(), ec)) return load(hive);
  auto lock = lock_store(hive, false);
  if (!lock) return fail_text(lock.error());
  return load(hive);
}

// Loads the store under its lock, lets `change` edit it and saves it when `change` succeeds.
template <class F>
Status update(const fs::path& hive, F&& change) {
  // The order matters: the folder first, then the lock, then the load. Loading before the lock was
  // held could lose a change another process saves in between.
  if (auto st = ensure_writable(hive); !st) return st;
  auto lock = lock_store(hive, true);
  if (!lock) return fail_text(lock.error());
  auto store = load(hive);
  if (!store) return fail_text(store.error());
  std::error_code ec;
  // A store not yet on disk is written even when the change alters nothing, as when
  // Software\Classes is created in a fresh one.
  const bool on_disk = fs::exists(hive, ec);
  const std::string before = serialize(*store);
  if (auto st = change(*store); !st) return st;
  std::string after = serialize(*store);
  if (on_disk && after == before) return {};  // nothing changed: spare the disk a sync
  return save(hive, after);
}

}  // namespace

LinuxRegistry::LinuxRegistry() : LinuxRegistry(paths::config_home() / "orbitane" / "registry" / "HKEY_CURRENT_USER.json") {}

LinuxRegistry::LinuxRegistry(fs::path hive_file) : file_(std::move(hive_file)) {}

// Opens existing keys and creates none, even for writing. Write access just checks early that the
// store could be saved.
Result<Registry::Handle> LinuxRegistry::open_user_key(std::string_view path, RegistryAccess access) {
  if (access == RegistryAccess::write) {
    if (auto st = ensure_writable(file_); !st) return fail_text(st.error());
  }
  auto store = read_store(file_);
  if (!store) return fail_text(store.error());
  auto it = store->find(registry_fold(path));
  if (it == store->end()) return fail("registry key {} does not exist", registry_join(path, {}));
  std::lock_guard lk(mu_);
  Handle h = next_++;
  // Holds the stored spelling, not the caller's, and no contents, so later calls see what the file
  // says then.
  open_[h] = {it->second.path, access};
  return h;
}

Result<Registry::Handle> LinuxRegistry::create_key(Handle parent, std::string_view sub_path) {
  std::string path;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(parent);
    if (it == open_.end()) return fail_text("registry key is not open");
    if (it->second.access != RegistryAccess::write) return fail_text("registry key is not open for writing");
    // The path is copied out so that mu_ is not held during the file work below.
    path = registry_join(it->second.path, sub_path);
  }
  std::string created;
  auto st = update(file_, [&](Store& s) -> Status {
    add_key(s, path);
    // When the key already existed, the new handle gets its stored spelling, whatever case the
    // caller used.
    created = s[registry_fold(path)].path;
    return {};
  });
  if (!st) return fail_text(st.error());
  std::lock_guard lk(mu_);
  Handle h = next_++;
  open_[h] = {created, RegistryAccess::write};
  return h;
}

Status LinuxRegistry::set_default_value(Handle key, std::string_view value) {
  std::string path;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(key);
    if (it == open_.end()) return fail_text("registry key is not open");
    if (it->second.access != RegistryAccess::write) return fail_text("registry key is not open for writing");
    path = it->second.path;
  }
  return update(file_, [&](Store& s) -> Status {
    // Adds the key again, with its parents, if it has gone from the file since the handle was
    // opened.
    add_key(s, path, std::string(value));
    return {};
  });
}

void LinuxRegistry::close_key(Handle key) {
  std::lock_guard lk(mu_);
  // An unknown or already closed handle is ignored.
  open_.erase(key);
}

Result<std::optional<std::string>> LinuxRegistry::default_value(std::string_view path) {
  auto store = read_store(file_);
  if (!store) return fail_text(store.error());
  auto it = store->find(registry_fold(path));
  // A missing key and a key without a value both give an empty optional; an error means the store
  // could not be locked or read.
  if (it == store->end()) return std::optional<std::string>{};
  return it->second.value;
}

std::shared_ptr<Registry> make_linux_registry() { return std::make_shared<LinuxRegistry>(); }

}  // namespace orbitane::platform
