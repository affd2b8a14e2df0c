// env_info {}: {os, computerName, userName, userProfile, desktop, documents, downloads, tempDir,
// totalMemoryGB (one decimal), processorName}: the system's name from os-release, the host name,
// the user's account name, the XDG folders, the physical memory and the first processor's model.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/utf8.hpp"
#include "desktop/skill_op_bodies.hpp"
#include "platform/platform.hpp"
#include "platform/system_info.hpp"

namespace orbitane::desktop::ops {
namespace {

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// PRETTY_NAME of os-release, else NAME and VERSION, else the kernel's name and release.
std::string os_name(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line, pretty, name, version;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = unquote(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (!name.empty()) return version.empty() ? name : name + " " + version;
  struct utsname u;
  if (::uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "Linux";
}

std::string processor_name(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // x86 says "model name", others "Model", "Processor" or "cpu model".
    for (std::string_view key : {"model name", "Model", "cpu model", "Processor"}) {
      if (!line.starts_with(key)) continue;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view v = utf8::trim_space(std::string_view(line).substr(colon + 1));
      if (!v.empty()) return std::string(v);
    }
  }
  return {};
}

std::string user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

}  // namespace

Result<OrderedJson> env_info(SkillOpEnv& env, const OpArgs&) {
  const auto& p = env.places;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  double memory_gb = 0;
  if (env.platform && env.platform->system_info) {
    if (auto s = env.platform->system_info->sample_counters()) {
      memory_gb = std::round(static_cast<double>(s->memory_total) / (1024.0 * 1024 * 1024) * 10) / 10;
    }
  }
  OrderedJson o = OrderedJson::object();
  o["os"] = utf8::lossy(os_name(p.os_release));
  o["computerName"] = utf8::lossy(host);
  o["userName"] = utf8::lossy(user_name());
  o["userProfile"] = utf8::lossy(p.home.native());
  o["desktop"] = utf8::lossy(p.desktop.native());
  o["documents"] = utf8::lossy(p.documents.native());
  o["downloads"] = utf8::lossy(p.downloads.native());
  o["tempDir"] = utf8::lossy(p.temp.native());
  o["totalMemoryGB"] = memory_gb;
  o["processorName"] = utf8::lossy(processor_name(p.cpuinfo));
  return o;
}

}  // namespace orbitane::desktop::ops
