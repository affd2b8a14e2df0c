/*
 * Builds the settings the local engines start from and derives folders, programs and client
 * options from them. defaults() reads the environment once and fills in the addresses; the other
 * methods only read the value they are called on, so a caller may change a field first and the
 * derived results follow. The engine and extension folders all hang below data_folder().
 */
#include "engines/engine_settings.hpp"

#include <cstdlib>
#include <unistd.h>

#include "core/paths.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;

EngineSettings EngineSettings::defaults() {
  EngineSettings s;
  s.app_data_dir = paths::app_data_dir(paths::kAppIdentifier);
  // getenv gives null for an unset variable, which must not reach a std::string; the search path
  // then stays empty and find_program finds nothing.
  if (const char* p = std::getenv("PATH")) s.program_search_path = p;
  // The hosts of the maker's store and of the mirrors are deployment values.
  constexpr std::string_view release = "/ggml-org/llama.cpp/releases/download/b8586/llama-b8586-bin-win-vulkan-x64.zip";
  s.engine_download_sources = {
      {"https://download.orbitane.invalid/models/llama-model.zip", std::nullopt},
      {"https://github.com" + std::string(release), std::nullopt},
      {"https://mirror.orbitane.invalid" + std::string(release), std::nullopt},
  };
  s.python_archive_sources = {
      {"https://mirror.orbitane.invalid/python/3.10.11/python-3.10.11-embed-amd64.zip", std::nullopt},
      {"https://www.python.org/ftp/python/3.10.11/python-3.10.11-embed-amd64.zip", std::nullopt},
  };
  s.pip_bootstrap_sources = {
      {"https://pypi-mirror.orbitane.invalid/pypypi/get-pip.py", std::nullopt},
      {"https://bootstrap.pypa.io/get-pip.py", std::nullopt},
  };
  s.package_index = "https://pypi.org/simple";
  // An empty value counts as unset. Without this folder install_directml skips the cache and goes
  // on to the download.
  if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) s.local_app_data = fs::path(v);
  s.directml_cache_folder = "ort-runtime-cache";
  s.directml_archive = {"https://download.orbitane.invalid/models/DirectML.zip", std::nullopt};
  return s;
}

std::optional<fs::path> EngineSettings::find_program(std::string_view name) const {
  std::string_view path = program_search_path;
  std::error_code ec;
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // The rest is cut off before the skip below, so the loop always moves on. "/usr/bin::/opt"
    // gives "/usr/bin", an empty entry, then "/opt", after which the path is empty.
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path p = fs::path(std::string(dir)) / std::string(name);
    // Folders can pass the X_OK test as well, so the entry must also be a regular file.
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

fs::path EngineSettings::data_folder() const { return app_data_dir / std::string(paths::kDataRootName); }
fs::path EngineSettings::llama_engine_dir() const { return data_folder() / "engines" / "llama-server-vulkan"; }
fs::path EngineSettings::python_engine_dir() const { return data_folder() / "engines" / "python"; }
fs::path EngineSettings::extensions_root() const { return data_folder() / "extensions"; }

fs::path EngineSettings::models_dir(const std::optional<std::string>& data_root) const {
  if (data_root && !data_root->empty()) return fs::path(*data_root) / "gguf";
  return data_folder() / "gguf";
}

// Only the two time-outs vary between callers; no total limit is set here.
http::ClientOptions EngineSettings::download_client(std::chrono::milliseconds connect,
                                                    std::chrono::milliseconds read) const {
  http::ClientOptions o;
  o.user_agent = std::string(http::kBrowserUserAgent);
  o.connect_timeout = connect;
  o.read_timeout = read;
  o.tcp_keepalive = std::chrono::seconds(120);
  o.max_redirects = 10;
  o.extra_ca_file = extra_ca_file;
  return o;
}

}  // namespace orbitane::engines
