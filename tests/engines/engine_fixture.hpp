/*
 * Gives engine tests a ready settings object and byte-exact file helpers. A test builds an
 * EngineFixture, passes its settings to the code it exercises, and then looks at the resulting
 * files through read_file.
 */
#pragma once
// Engine settings whose every folder lies in a temporary folder and whose waits are short.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engines/engine_settings.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::engines::test_support {

// A file that cannot be opened gives an empty string, so this alone cannot tell a missing file
// from an empty one.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

struct EngineFixture {
  test::TempDir root;
  EngineSettings settings;

  EngineFixture() {
    using namespace std::chrono_literals;
    settings = EngineSettings::defaults();
    settings.app_data_dir = root / "appdata";
    settings.temp_dir = root / "tmp";
    // Only the temp folder exists at the start; the application data folder is left for the tested
    // code to create.
    std::filesystem::create_directories(settings.temp_dir);
    settings.program_search_path.clear();
    settings.local_app_data.reset();
    settings.retry_base = 1ms;
    settings.model_connect_timeout = 2s;
    settings.model_read_timeout = 500ms;
    settings.install_connect_timeout = 2s;
    settings.install_read_timeout = 500ms;
    settings.directml_total_timeout = 5s;
  }
};

}  // namespace orbitane::engines::test_support
