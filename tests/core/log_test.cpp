/*
 * Checks the application log by what it leaves on disk: which severities reach orbitane.log, and
 * how rotation bounds the size and number of files. Both tests point the shared logger at a
 * temporary folder, flush before looking at it, and call init again without a folder before that
 * folder's object goes out of scope.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(AppLog, InfoAndWarnWrittenDebugAndTraceDiscarded) {
  test::TempDir dir;
  log::init({.dir = dir.path(), .to_stdout = false});
  log::debug("debug-line");
  log::trace("trace-line");
  log::info("info-line");
  log::warn("warn-line");
  log::error("error-line");
  log::flush();
  auto text = read_all(dir.path() / "orbitane.log");
  EXPECT_NE(text.find("info-line"), std::string::npos);
  EXPECT_NE(text.find("warn-line"), std::string::npos);
  EXPECT_NE(text.find("error-line"), std::string::npos);
  EXPECT_EQ(text.find("debug-line"), std::string::npos);
  EXPECT_EQ(text.find("trace-line"), std::string::npos);
  log::init({.to_stdout = false});
}

TEST(AppLog, RotatesAtTwoMillionBytesKeepingFiveFiles) {
  test::TempDir dir;
  log::init({.dir = dir.path(), .to_stdout = false});
  const std::string line(10'000, 'x');
  // 1,400 lines of 10,000 bytes are 14,000,000 bytes before any prefix, more than five files of
  // 2,000,000 can hold, so exactly five means old files were dropped.
  for (int i = 0; i < 1'400; ++i) log::info(line);  // ~14 MB: seven rotations' worth
  log::flush();
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_LE(fs::file_size(e.path()), 2'000'000u) << e.path();
  }
  EXPECT_EQ(files, 5);
  log::init({.to_stdout = false});
}

}  // namespace
}  // namespace orbitane
