#pragma once
// Where the local engines live and where they come from. One value is registered as a shared
// state when the application is assembled; a command without one uses defaults(). Every wait and
// limit is here so tests run in milliseconds.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/zip_extract.hpp"

namespace orbitane::engines {

// The text of every command whose shared lock a failed holder left unusable.
inline constexpr std::string_view lock_error_text = "poisoned lock: another task failed inside";

// A download address, with the SHA-256 of what it serves when the catalogue knows it.
struct DownloadSource {
  std::string url;
  std::optional<std::string> sha256;  // 64 hexadecimal digits, any letter case
};

struct EngineSettings {
  // The application data folder (the roaming application-data folder, then com.korv.orbitane):
  // the engines, the Python runtime, the extensions and the default models root hang below its
  // Orbitane_Data folder.
  std::filesystem::path app_data_dir;
  // The folder of the partial server archive; empty: this user's private temporary folder.
  std::filesystem::path temp_dir;
  // Searched for `llama-server` when the engine folder holds no server program, and for the
  // system's `python3`.
  std::string program_search_path;

  std::vector<DownloadSource> engine_download_sources;
  std::vector<DownloadSource> python_archive_sources;
  std::vector<DownloadSource> pip_bootstrap_sources;
  std::string package_index;  // the package index both pip command lines use

  // The ONNX Runtime download cache: the local application-data folder (none: not set) and the
  // name of the cache folder below it.
  std::optional<std::filesystem::path> local_app_data;
  std::string directml_cache_folder;
  DownloadSource directml_archive;

  // Waits and time limits of the installers.
  std::chrono::milliseconds retry_base{1000};  // the k-th retry waits retry_base * 2^k
  std::chrono::milliseconds model_connect_timeout{30'000};
  std::chrono::milliseconds model_read_timeout{60'000};
  std::chrono::milliseconds install_connect_timeout{10'000};
  std::chrono::milliseconds install_read_timeout{30'000};
  std::chrono::milliseconds directml_total_timeout{300'000};
  std::chrono::milliseconds program_check_limit{5'000};  // a system program asked what it has
  // What unpacking one downloaded archive may write.
  zip::ExtractLimits unpack_limits;
  // A PEM file trusted on top of the system store (tests serve HTTPS with their own certificate).
  std::filesystem::path extra_ca_file;

  // The built-in values, from the environment as it is now.
  static EngineSettings defaults();

  // The first executable file `name` in the folders of program_search_path (empty entries, which
  // would mean the working folder, are skipped).
  std::optional<std::filesystem::path> find_program(std::string_view name) const;

  std::filesystem::path data_folder() const;      // app_data_dir / Orbitane_Data
  std::filesystem::path llama_engine_dir() const;  // data_folder / engines / llama-server-vulkan
  std::filesystem::path python_engine_dir() const; // data_folder / engines / python
  std::filesystem::path extensions_root() const;   // data_folder / extensions
  // The models root: data_root / gguf when a data root is given and not empty, else data_folder / gguf.
  std::filesystem::path models_dir(const std::optional<std::string>& data_root) const;

  // The client options of a download with the given time-outs (browser User-Agent, keep-alive
  // 120 s, up to 10 redirects).
  http::ClientOptions download_client(std::chrono::milliseconds connect, std::chrono::milliseconds read) const;
};

}  // namespace orbitane::engines
