#include "support/tiny_model.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

namespace orbitane::test {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path tiny_model(const TinyModelOptions& o) {
  const fs::path script = fs::path(ORBITANE_TEST_SUPPORT_DIR) / "make_tiny_model.py";
  std::string args = fmt::format("--hidden {} --layers {} --heads {} --intermediate {}{}{}", o.hidden, o.layers,
                                 o.heads, o.intermediate, o.token_type_ids ? "" : " --no-token-type-ids",
                                 o.pooled ? " --pooled" : "");
  std::size_t key = std::hash<std::string>{}(read_file(script) + args);
  fs::path dir = fs::temp_directory_path() / fmt::format("orbitane-tiny-model-{}-{:016x}", ::getuid(), key);
  if (fs::exists(dir / "reference.json")) return dir;

  // Made aside and renamed into place, so a reader never sees a half-written folder.
  std::string tmpl = (fs::temp_directory_path() / "orbitane-tiny-model-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fs::path tmp = tmpl;
  // Debian's interpreter carries python3-onnx and numpy; the first python3 on PATH may not.
  std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' {}", script.string(), tmp.string(), args);
  if (std::system(cmd.c_str()) != 0 || !fs::exists(tmp / "reference.json")) {
    fs::remove_all(tmp);
    throw std::runtime_error("make_tiny_model.py failed: " + cmd);
  }
  std::error_code ec;
  fs::rename(tmp, dir, ec);
  if (ec) fs::remove_all(tmp);  // another process was first; its folder is the same
  if (!fs::exists(dir / "reference.json")) throw std::runtime_error("tiny model folder missing: " + dir.string());
  return dir;
}

}  // namespace orbitane::test
