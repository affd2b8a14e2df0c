// Files added from their folder's descriptor: what commit() reads is the file that stood in that
// folder, never one a link put in its place meanwhile.
#include "core/zip_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace orbitane::zip {
namespace {
namespace fs = std::filesystem;

void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ZipWriter, AFileAddedFromItsFolderIsNotReadThroughALinkSwappedIn) {
  test::TempDir dir;
  spit(dir / "src/a.txt", "a");
  spit(dir / "src/b.txt", "b");
  spit(dir / "secret/b.txt", "secret");
  auto folder = std::make_shared<const UniqueFd>(::open((dir / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(*folder);

  auto w = Writer::create(dir / "ok.zip");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add_file_at("a.txt", folder, "a.txt", {}, 0100644, 0));
  // The folder itself moved away and a link to another one put in its place: the writer still
  // reads from the folder it was given.
  fs::rename(dir / "src", dir / "moved");
  fs::create_directory_symlink(dir / "secret", dir / "src");
  ASSERT_TRUE(w->commit());
  auto ok = Archive::open_file(dir / "ok.zip");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->read(0, 100), "a");

  auto swapped = Writer::create(dir / "swapped.zip");
  ASSERT_TRUE(swapped->add_file_at("b.txt", folder, "b.txt", {"", "", ""}, 0100644, 0));
  fs::remove(dir / "moved/b.txt");
  fs::create_symlink(dir / "secret/b.txt", dir / "moved/b.txt");
  EXPECT_FALSE(swapped->commit());
  EXPECT_FALSE(fs::exists(dir / "swapped.zip"));
}

}  // namespace
}  // namespace orbitane::zip
