/*
 * Composes desktop entries and default-handler lists as text, puts them on disk and has the
 * desktop's caches rebuilt. A command line passes through two layers, exec_argument() and then
 * escape_value(). write_app_entry() and set_default_handler() build the whole file in memory and
 * hand it to write_file(), which does not touch a file that is already identical. Modification
 * times therefore tell when content changed, and the refresh functions rely on that in stale(), so
 * they belong after the writes. No state is kept between calls.
 */
#include "platform/linux/freedesktop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.hpp"
#include "platform/linux/process.hpp"

namespace orbitane::platform::freedesktop {
namespace fs = std::filesystem;

// The entry format's string escapes (applied to the whole value, after Exec quoting).
std::string escape_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A newline passes through unchanged and would start a new line of the entry, so the callers
    // here check their text with has_control() first.
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

fs::path data_home() {
  const char* v = std::getenv("XDG_DATA_HOME");
  // A relative or empty value counts as unset; the base directory specification accepts absolute
  // paths only.
  if (v && *v == '/') return v;
  const char* h = std::getenv("HOME");
  // With HOME unset or empty this gives /.local/share, still an absolute path.
  return fs::path(h && *h ? h : "/") / ".local" / "share";
}

fs::path applications_dir() { return data_home() / "applications"; }

bool has_control(std::string_view text) {
  // Read as unsigned: bytes of UTF-8 text from 0x80 up would be negative in a signed char and pass
  // for control characters below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

namespace {

// One Exec argument: inside double quotes the characters " ` $ \ take a backslash; a literal % is
// written %%.
std::string exec_argument(std::string_view value) {
  // The quotes are added even when nothing needs them. For example /opt/a$b gives "/opt/a\$b" and
  // 50% gives "50%%"; escape_value() doubles the backslash afterwards.
  std::string arg = "\"";
  for (char c : value) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  arg += '"';
  return arg;
}

Status check_program(const std::string& program) {
  if (program.empty() || program[0] != '/') return fail("not an absolute program path: {}", program);
  if (has_control(program)) return fail_text("the program path holds control characters");
  return {};
}

}  // namespace

Result<std::string> exec_line(const std::string& program, std::string_view field_code) {
  if (auto st = check_program(program); !st) return std::unexpected(st.error());
  // The field code stays outside the quoting: exec_argument() would turn %f into %%f, which means
  // a literal percent sign and no longer the file.
  return escape_value(exec_argument(program)) + " " + std::string(field_code);
}

Result<std::string> exec_line(const std::string& program, const std::vector<std::string>& args) {
  if (auto st = check_program(program); !st) return std::unexpected(st.error());
  std::string line = exec_argument(program);
  for (const auto& a : args) {
    if (has_control(a)) return fail_text("an argument holds control characters");
    line += " " + exec_argument(a);
  }
  // Escaped once, after all arguments are joined. A backslash in an argument ends up as four:
  // quoting makes it two, and this step doubles both.
  return escape_value(line);
}

Status write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // For a missing file file_size() sets ec, and the code goes on to write. Comparing sizes first
  // avoids reading a file that cannot match.
  if (fs::file_size(path, ec) == content.size() && !ec) {
    std::ifstream in(path, std::ios::binary);
    std::string old(content.size(), '\0');
    if (in.read(old.data(), static_cast<std::streamsize>(old.size())) && old == content) return {};
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create {}: {}", path.parent_path().string(), ec.message());
  fs::path tmp = path;
  // The temporary file sits beside the target so that rename() stays within one file system and
  // swaps the file in one step; a reader sees the old content or the new, not a part.
  tmp += ".tmp-" + std::to_string(::getpid());
  // O_TRUNC drops what an earlier run with the same process id may have left, and O_NOFOLLOW makes
  // the open fail if a link has this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("cannot write {}: {}", path.string(), std::strerror(errno));
  std::size_t done = 0;
  int e = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // write() may take fewer bytes than offered, hence the loop; a return of 0 is treated as an
    // error so that it cannot spin forever.
    if (n <= 0) {
      e = errno ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  if (e == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  // The first error was kept in e because close() and unlink() can change errno. On failure the
  // target still has its old content.
  if (e != 0) {
    ::unlink(tmp.c_str());
    return fail("cannot write {}: {}", path.string(), std::strerror(e));
  }
  return {};
}

Status write_app_entry(const AppEntry& entry) {
  // A line break in one of these would end its line and let the rest be read as further keys.
  for (const std::string* t : {&entry.name, &entry.comment, &entry.icon}) {
    if (has_control(*t)) return fail_text("an entry text holds control characters");
  }
  auto exec = exec_line(entry.program, entry.field_code);
  if (!exec) return fail_text(exec.error());
  std::string s = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  s += "Name=" + escape_value(entry.name) + "\n";
  if (!entry.comment.empty()) s += "Comment=" + escape_value(entry.comment) + "\n";
  s += "Exec=" + *exec + "\n";
  if (!entry.icon.empty()) s += "Icon=" + escape_value(entry.icon) + "\n";
  s += "Terminal=false\n";
  // A handler only: opening documents and links starts it, the application menu does not list it.
  s += "NoDisplay=true\n";
  s += "MimeType=";
  for (const auto& m : entry.mime_types) s += m + ";";
  s += "\n";
  return write_file(applications_dir() / entry.file_name, s);
}

Status set_default_handler(std::string_view mime_type, std::string_view desktop_file) {
  fs::path file = paths::config_home() / "mimeapps.list";
  std::vector<std::string> lines;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read {}: {}", file.string(), std::strerror(errno));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  const std::string section = "[Default Applications]";
  const std::string entry = std::string(mime_type) + "=" + std::string(desktop_file) + ";";
  bool in_section = false, placed = false;
  std::size_t section_end = lines.size();  // where a missing key goes
  bool section_found = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = trim(lines[i]);
    if (t.starts_with("[")) {
      if (in_section) section_end = i;
      in_section = t == section;
      if (in_section) {
        section_found = true;
        section_end = lines.size();
      }
      continue;
    }
    // The same media type can be a key under other headings too; those lines stay as they are.
    if (!in_section) continue;
    auto eq = t.find('=');
    if (eq != std::string::npos && trim(t.substr(0, eq)) == mime_type) {
      // The whole line is replaced, including other handlers it listed, and so is a repeated key
      // further down the section.
      lines[i] = entry;
      placed = true;
    }
  }
  if (!placed) {
    if (section_found) {
      // After the section's last key, before blank lines that separate it from the next one.
      std::size_t at = section_end;
      while (at > 0 && trim(lines[at - 1]).empty()) --at;
      // With the heading at 0, a key at 1, a blank line at 2 and the next heading at 3,
      // section_end is 3 and `at` steps back to 2, right after the key. The heading itself is not
      // blank, so the search stops there in an empty section.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
    } else {
      if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back(section);
      lines.push_back(entry);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return write_file(file, out);
}

namespace {

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  LinuxProcesses processes;
  auto child = processes.spawn(program, args);
  if (child) (void)(*child)->wait();
}

// True when `cache` is missing or not newer than the newest `ext` file of `dir` (entries are
// written before the cache that indexes them, so an up-to-date cache is the newer one).
bool stale(const fs::path& dir, std::string_view ext, const fs::path& cache) {
  std::error_code ec;
  std::optional<fs::file_time_type> newest;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ext) continue;
    // Kept apart from ec, which ends the loop: an entry that vanishes during the scan is skipped
    // and the others still count.
    std::error_code e2;
    auto t = it->last_write_time(e2);
    if (!e2 && (!newest || t > *newest)) newest = t;
  }
  if (!newest) return false;  // nothing to index
  auto c = fs::last_write_time(cache, ec);
  // A missing cache sets ec. Equal times count as stale, because an entry written just after the
  // cache can carry the same timestamp.
  return ec || c <= *newest;
}

}  // namespace

void refresh_desktop_database() {
  const fs::path apps = applications_dir();
  if (stale(apps, ".desktop", apps / "mimeinfo.cache")) run_tool("update-desktop-database", {"-q", apps.string()});
}

void refresh_mime_database() {
  const fs::path mime = data_home() / "mime";
  // The tool takes the folder above packages and writes mime.cache there, so the sources and the
  // cache are looked up in different folders.
  if (stale(mime / "packages", ".xml", mime / "mime.cache")) run_tool("update-mime-database", {mime.string()});
}

}  // namespace orbitane::platform::freedesktop
