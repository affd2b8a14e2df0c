/*
 * Parses desktop entry text in two layers and resolves the program it starts. each_key walks the
 * lines of the group and hands raw values to value() and group(), which resolve the escapes;
 * exec_arguments then applies the separate quoting rules of Exec to the result. exec_target chains
 * all of it: read the file, take Exec, split it, search PATH. Nothing is kept between calls.
 */
#include "core/desktop_entry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace orbitane::desktop_entry {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;

// Returns a view into the caller's text, so it lives no longer than that text. Dropping "\r" at
// the end lets files with CRLF line ends parse the same.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One pass from left to right: a pair is consumed whole, so `\\s` becomes `\s` and not a backslash
// and a space.
std::string unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (char c = v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c; break;  // not an escape of the format: kept as written
    }
  }
  return out;
}

std::optional<std::string> read_small_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked on
  // the open descriptor, so it is the same file that gets read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[8192];
  // The limit is tested before each read: 128 full reads of 8192 bytes reach 1 MiB, and a longer
  // file is cut there without an error.
  while (bytes.size() < kMaxFileSize) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop as the end of the file does; the bytes read so far are returned.
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // The fallback serves only an unset PATH. A PATH set to "" is one empty entry and so means the
  // working folder.
  return find_on_path(program, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::optional<std::string> find_on_path(const std::string& program, std::string_view dirs) {
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    struct stat st;
    // stat follows symbolic links, so a link to an executable counts. A folder of that name is
    // passed over even though X_OK would hold for it.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

namespace {

// Calls `f(key, raw value)` for each key line of the "[Desktop Entry]" group, in order, until it
// answers true.
template <class F>
void each_key(std::string_view text, F&& f) {
  bool in_group = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches the keys off again, so an Exec in an action's group is not
      // taken for the main one.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Only the first "=" separates: "Exec=env A=1 app" gives the value "env A=1 app".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (f(trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) return;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> group(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  each_key(text, [&](std::string_view key, std::string_view v) {
    // Of a key written twice the first counts.
    if (std::ranges::none_of(out, [&](const auto& kv) { return kv.first == key; })) out.emplace_back(key, unescape(v));
    // Never stops early, as later lines may bring new keys.
    return false;
  });
  return out;
}

std::optional<std::string> read_file(const fs::path& file) { return read_small_file(file); }

std::optional<std::string> value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  each_key(text, [&](std::string_view k, std::string_view v) {
    if (k != key) return false;
    found = unescape(v);
    return true;
  });
  return found;
}

Result<std::vector<std::string>> exec_arguments(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  // `have` tells an empty quoted argument from no argument: `app "" x` gives three arguments,
  // while a run of spaces adds none. Quotes may also sit inside a word: `a"b c"d` is the single
  // argument `ab cd`.
  bool have = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) args.push_back(std::move(current));
      // Brings the moved-from string back to a known empty state before the next argument.
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (quoted) return fail_text("unterminated quote in Exec");
  if (have) args.push_back(std::move(current));
  return args;
}

std::optional<std::string> file_value(const fs::path& file, std::string_view key) {
  auto text = read_small_file(file);
  if (!text) return std::nullopt;
  return value(*text, key);
}

std::optional<std::string> exec_target(const fs::path& file) {
  auto exec = file_value(file, "Exec");
  if (!exec) return std::nullopt;
  // The value has already lost its first layer of escapes: `"a\\$b"` in the file arrives here as
  // `"a\$b"` and ends as `a$b`.
  auto args = exec_arguments(*exec);
  if (!args || args->empty() || args->front().empty()) return std::nullopt;
  const std::string& program = args->front();
  // A name with a slash is returned as written, without a look at the disk.
  if (program.find('/') != std::string::npos) return program;
  return find_on_path(program);
}

}  // namespace orbitane::desktop_entry
