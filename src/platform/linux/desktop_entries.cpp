/*
 * Registers file types with the desktop and writes launcher files, both as text built here and
 * handed to the freedesktop helpers for writing. A file type takes three steps in order: the
 * media-type package that ties the extension to the type, the application entry that claims the
 * type, and the default handler that names this entry. Texts are checked before the first write,
 * and the first failing step ends the call with its error.
 */
#include "platform/linux/desktop_entries.hpp"

#include "platform/linux/freedesktop.hpp"

namespace orbitane::platform {
namespace {

// Escapes one input character at a time and does not rescan its output, so "a<b&c" becomes
// "a&lt;b&amp;c" with no ampersand escaped twice. Apostrophes may stay as they are because the
// attributes built here stand in double quotes.
std::string xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The extension ends up in a glob, so wildcards such as '*' and '?' must not pass. ".txt" is
// accepted; "txt" and "." are refused, and so is ".tar.gz", for its second dot.
bool valid_extension(std::string_view ext) {
  if (ext.size() < 2 || ext[0] != '.') return false;
  for (char c : ext.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status LinuxDesktopEntries::install_file_type(const FileTypeEntry& e) {
  if (!valid_extension(e.extension)) return fail("not a file-name extension: {}", e.extension);
  for (const std::string* t : {&e.app_id, &e.mime_type, &e.description}) {
    if (t->empty() || freedesktop::has_control(*t)) return fail_text("an entry text is empty or holds control characters");
  }
  // Globs of the media-type database match without regard to letter case unless told otherwise.
  std::string package = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                        "  <mime-type type=\"" + xml_text(e.mime_type) + "\">\n"
                        "    <comment>" + xml_text(e.description) + "</comment>\n"
                        "    <glob pattern=\"*" + xml_text(e.extension) + "\"/>\n"
                        "  </mime-type>\n"
                        "</mime-info>\n";
  freedesktop::AppEntry app{.file_name = e.app_id + ".desktop",
                            .name = e.app_name,
                            .comment = e.description,
                            .program = e.program,
                            .field_code = "%f",
                            .mime_types = {e.mime_type},
                            .icon = e.icon};
  // The entry is checked before anything is written, so a refused entry leaves no half type.
  if (auto x = freedesktop::exec_line(e.program, "%f"); !x) return fail_text(x.error());
  if (auto st = freedesktop::write_file(freedesktop::data_home() / "mime" / "packages" / (e.app_id + ".xml"), package); !st) {
    return st;
  }
  if (auto st = freedesktop::write_app_entry(app); !st) return st;
  // This comes last because the default refers to the entry file by name, which has to exist by
  // then.
  return freedesktop::set_default_handler(e.mime_type, app.file_name);
}

Status LinuxDesktopEntries::write_launcher(const std::filesystem::path& file, const LauncherEntry& e) {
  // The desktop entry format is one key per line, so a line break inside a value would start a key
  // of its own. Empty texts pass here; below, an empty comment, folder or icon leaves its key out,
  // while Name is written regardless.
  for (const std::string* t : {&e.name, &e.comment, &e.working_dir, &e.icon}) {
    if (freedesktop::has_control(*t)) return fail_text("an entry text holds control characters");
  }
  auto exec = freedesktop::exec_line(e.program, e.args);
  if (!exec) return fail_text(exec.error());
  std::string s = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  s += "Name=" + freedesktop::escape_value(e.name) + "\n";
  if (!e.comment.empty()) s += "Comment=" + freedesktop::escape_value(e.comment) + "\n";
  s += "Exec=" + *exec + "\n";
  if (!e.working_dir.empty()) s += "Path=" + freedesktop::escape_value(e.working_dir) + "\n";
  if (!e.icon.empty()) s += "Icon=" + freedesktop::escape_value(e.icon) + "\n";
  s += "Terminal=false\n";
  if (auto st = freedesktop::write_file(file, s); !st) return st;
  std::error_code ec;
  // This replaces the whole mode after the content is written, and the umask does not narrow it.
  // If it fails, the launcher file stays on disk although the call reports an error.
  std::filesystem::permissions(file, std::filesystem::perms(0755), ec);
  if (ec) return fail("cannot mark {} executable: {}", file.string(), ec.message());
  return {};
}

std::shared_ptr<DesktopEntries> make_linux_desktop_entries() { return std::make_shared<LinuxDesktopEntries>(); }

}  // namespace orbitane::platform
