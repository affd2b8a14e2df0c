/*
 * Chooses the folder for a screenshot and writes the image there as a PNG under a name not yet in
 * use. The caller first asks for the folder, then passes it to the save. No lock or counter is
 * shared between saves: creating the file exclusively is what keeps two of them apart.
 */
#include "desktop/screenshot_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/log.hpp"
#include "core/session_paths.hpp"
#include "core/utf8.hpp"
#include "desktop/png.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxSuffix = 10000;

// The id becomes a single path component below "flows"; a separator or ".." would lead out of that
// folder.
bool is_plain_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find(':') == std::string_view::npos && !paths::holds_separator(id);
}

fs::path data_root_of(const DesktopSettings& s) { return s.data_root ? *s.data_root : paths::default_data_root(); }

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

Result<fs::path> screenshot_folder(const std::optional<std::string>& flow_id, const DesktopSettings& settings) {
  fs::path root = data_root_of(settings);
  std::error_code ec;
  if (flow_id) {
    if (!is_plain_folder_name(*flow_id)) return fail("Invalid flow id: {}", log::quoted(*flow_id));
    fs::path dir = root / "flows" / *flow_id / "screenshots";
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create flow screenshot directory: {}", ec.message());
    return dir;
  }
  fs::path dir = root / "screenshots";
  // create_directories is true only when it made the folder, so an existing one keeps its mode.
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<fs::path> save_screenshot(const platform::RgbaImage& image, const fs::path& folder, std::string_view prefix,
                                 std::string_view save_error, int zlib_level) {
  std::string stem = fmt::format("{}{}", prefix, now_millis());
  for (int n = 0; n <= kMaxSuffix; ++n) {
    // The first try has no suffix: "screenshot_5.png", then "screenshot_5_1.png", up to "_10000".
    fs::path path = folder / (n == 0 ? stem + ".png" : fmt::format("{}_{}.png", stem, n));
    if (!utf8::is_valid(path.native())) return fail_text("Invalid path");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail("{}{}", save_error, std::strerror(errno));
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
      // Saved first, because close and unlink may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail("{}{}", save_error, std::strerror(e));
    }
    Status st = write_png(f, image, zlib_level);
    // The close may flush the last buffered bytes, so a full disk can first show here. It runs
    // even after a failed encode, whose error is then kept.
    if (std::fclose(f) != 0 && st) st = fail_text(std::strerror(errno));
    if (!st) {
      ::unlink(path.c_str());
      return fail("{}{}", save_error, st.error());
    }
    return path;
  }
  return fail("{}every file name for this moment is taken", save_error);
}

}  // namespace orbitane::desktop
