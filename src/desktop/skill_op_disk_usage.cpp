// disk_usage {drive}: the space of the mounted file systems that hold files, each once (a device
// mounted at several places, or bind mounts, counts at its shortest mount point): block devices
// and the root. A drive letter "C" or "C:" names the root, a path the file system holding it.
// Answers {status, drives [{drive, device, fsType, totalBytes, usedBytes, freeBytes,
// totalReadable, usedReadable, freeReadable, usagePercent}], message}; total = used + free, free
// being what an ordinary user may still write.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "core/utf8.hpp"
#include "desktop/skill_op_bodies.hpp"

namespace orbitane::desktop::ops {
namespace {

struct Mount {
  dev_t device = 0;
  std::string point, fs_type, source;
};

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] <= '3' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<Mount> read_mounts(const std::filesystem::path& file) {
  std::vector<Mount> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, options, f;
    if (!(fields >> id >> parent >> devno >> root >> point >> options)) continue;
    while (fields >> f && f != "-") {}  // the optional fields
    Mount m;
    if (!(fields >> m.fs_type >> m.source)) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(devno.c_str(), "%u:%u", &major, &minor) != 2) continue;
    m.device = makedev(major, minor);
    m.point = unescape(point);
    m.source = unescape(m.source);
    out.push_back(std::move(m));
  }
  return out;
}

// File systems that hold the user's files: block devices (not read-only images) and the root.
bool holds_files(const Mount& m) {
  if (m.point == "/") return true;
  if (m.fs_type == "squashfs" || m.fs_type == "iso9660" || m.fs_type == "udf") return false;
  return m.source.starts_with("/dev/") && !m.source.starts_with("/dev/loop");
}

std::string percent_text(double p) { return fmt::format("{:.1f}", p); }

}  // namespace

Result<OrderedJson> disk_usage(SkillOpEnv& env, const OpArgs& args) {
  const auto mounts = read_mounts(env.places.mountinfo);
  std::optional<dev_t> wanted;
  std::string drive = args.text("drive");
  if (!drive.empty()) {
    std::string letter = drive;
    if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
    std::string path;
    if (letter.size() == 1 && std::isalpha(static_cast<unsigned char>(letter[0]))) {
      // The system drive of the skills is the root; no other letter names anything here.
      if (std::toupper(static_cast<unsigned char>(letter[0])) != 'C') {
        OrderedJson out = OrderedJson::object();
        out["status"] = "error";
        out["message"] = fmt::format("未找到磁盘: {}:", static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))));
        return out;
      }
      path = "/";
    } else if (drive.front() == '/') {
      path = drive;
    } else {
      return fail("disk_usage: drive must be a letter or an absolute path, not \"{}\"", drive);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      OrderedJson out = OrderedJson::object();
      out["status"] = "error";
      out["message"] = "未找到磁盘: " + drive;
      return out;
    }
    wanted = st.st_dev;
  }

  // One mount per device: the shortest mount point (the root before anything below it).
  std::map<dev_t, const Mount*> by_device;
  for (const auto& m : mounts) {
    if (wanted ? m.device != *wanted : !holds_files(m)) continue;
    auto [it, fresh] = by_device.emplace(m.device, &m);
    if (!fresh && m.point.size() < it->second->point.size()) it->second = &m;
  }
  std::vector<const Mount*> chosen;
  for (auto& [dev, m] : by_device) chosen.push_back(m);
  std::ranges::sort(chosen, {}, &Mount::point);

  OrderedJson drives = OrderedJson::array();
  std::string message;
  for (const Mount* m : chosen) {
    struct statvfs vs;
    if (::statvfs(m->point.c_str(), &vs) != 0 || vs.f_blocks == 0) continue;
    const std::uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    const std::uint64_t used = (vs.f_blocks - vs.f_bfree) * unit;
    const std::uint64_t free = vs.f_bavail * unit;
    const std::uint64_t total = used + free;
    const double percent = total ? std::round(static_cast<double>(used) / static_cast<double>(total) * 1000.0) / 10.0 : 0.0;
    OrderedJson d = OrderedJson::object();
    d["drive"] = utf8::lossy(m->point);
    d["device"] = utf8::lossy(m->source);
    d["fsType"] = m->fs_type;
    d["totalBytes"] = total;
    d["usedBytes"] = used;
    d["freeBytes"] = free;
    d["totalReadable"] = readable_size(total, true);
    d["usedReadable"] = readable_size(used, true);
    d["freeReadable"] = readable_size(free, true);
    d["usagePercent"] = percent;
    if (!message.empty()) message += "; ";
    message += fmt::format("{} 已用 {}/{} ({}%)", d["drive"].get<std::string>(), readable_size(used, true),
                           readable_size(total, true), percent_text(percent));
    drives.push_back(std::move(d));
  }
  if (wanted && drives.empty()) {
    OrderedJson out = OrderedJson::object();
    out["status"] = "error";
    out["message"] = "未找到磁盘: " + drive;
    return out;
  }
  OrderedJson out = OrderedJson::object();
  out["status"] = "success";
  out["drives"] = std::move(drives);
  out["message"] = message;
  return out;
}

}  // namespace orbitane::desktop::ops
