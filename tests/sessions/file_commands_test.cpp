/*
 * Runs the file commands (write, delete, exists, resolve, search, import) on real files in a
 * temporary folder and checks both the returned result and what is left on disk. Failures are
 * compared by their exact text, which callers receive as it stands. Writes are also tested by
 * killing a forked writer, since replacing a file must be all or nothing. The last case sends a
 * path with an embedded NUL through the commands and checks that the file named by the part before
 * it is untouched.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sessions/commands.hpp"
#include "file_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using namespace sessions;

class FileCommands : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(FileCommands, WriteLeavesExactlyTheNewContent) {
  const fs::path file = dir / "a.txt";
  // Longer than what replaces it, so a write that did not drop the old tail would show.
  write_file(file, "a much longer old content\r\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(fs_crud_write(file.string(), "新\r\nline"));
  EXPECT_EQ(read_file(file), "新\r\nline");
  // Replacing a file by a new one would normally give it fresh permissions; the old ones have to
  // be carried over.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Through a link: the file it names gets the content, the link stays a link.
  fs::create_symlink(file, dir / "link.txt");
  ASSERT_TRUE(fs_crud_write((dir / "link.txt").string(), "via link"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(file), "via link");
  // Empty content still creates the file. The folder then holds three entries: a.txt, link.txt and
  // new.txt.
  ASSERT_TRUE(fs_crud_write((dir / "new.txt").string(), ""));
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
  // Nothing else was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

  // Writing does not make missing parent folders, unlike the write_file helper.
  auto missing = fs_crud_write((dir / "no" / "a.txt").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = fs_crud_write(dir.path().string(), "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

// A writer killed at any moment leaves the old content or the new one, never a part.
TEST_F(FileCommands, KilledWriteNeverLeavesAPartialFile) {
  const fs::path file = dir / "doc.txt";
  // Both texts are 4 MiB and differ in each byte, so a mixture of the two is caught even when the
  // size is right.
  const std::string old_text(4 << 20, 'o'), new_text(4 << 20, 'n');
  write_file(file, old_text);
  // The pause before the kill grows with the run, from 5 ms in run 0 to 68 ms in run 9, so the
  // kills fall at different points of the write.
  for (int run = 0; run < 10; ++run) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no end, which keeps the child from running on into the rest of the test
      // program.
      for (;;) {
        (void)fs_crud_write(file.string(), new_text);
        (void)fs_crud_write(file.string(), old_text);
      }
    }
    ::usleep(static_cast<useconds_t>(5000 + run * 7000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::string now = read_file(file);
    EXPECT_TRUE(now == old_text || now == new_text) << "run " << run << ": " << now.size() << " bytes";
    // Nor a staged copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "run " << run;
  }
}

TEST_F(FileCommands, DeleteTreesFilesAndLinks) {
  write_file(dir / "tree" / "a" / "b.txt", "x");
  write_file(dir / "keep" / "k.txt", "keep");
  // Sits inside the tree that is deleted below. Following it would empty the keep folder, which
  // the later read of k.txt would show.
  fs::create_directory_symlink(dir / "keep", dir / "tree" / "inner-link");
  fs::create_directory_symlink(dir / "keep", dir / "outer-link");
  EXPECT_TRUE(fs_crud_delete((dir / "outer-link").string()));  // the link only
  EXPECT_FALSE(fs::exists(dir / "outer-link"));
  EXPECT_TRUE(fs_crud_delete((dir / "tree").string()));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(read_file(dir / "keep" / "k.txt"), "keep");
  EXPECT_TRUE(fs_crud_delete((dir / "keep" / "k.txt").string()));
  // A second delete of the same file is an error and not a silent success.
  auto missing = fs_crud_delete((dir / "keep" / "k.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The home folder is taken from USERPROFILE, which the test points at its temporary folder so that
// "~" leads there.
TEST_F(FileCommands, ExistsExpandsHome) {
  const char* old_profile = std::getenv("USERPROFILE");
  ::setenv("USERPROFILE", dir.path().c_str(), 1);
  write_file(dir / "docs" / "a.txt", "x");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_EQ(*fs_exists("~"), true);
  EXPECT_EQ(*fs_exists("~/docs/a.txt"), true);
  // The link itself is there but its target is not: existence is judged by what a link leads to.
  EXPECT_EQ(*fs_exists("~/dangling"), false);
  EXPECT_EQ(*fs_exists((dir / "docs").string()), true);
  EXPECT_EQ(*fs_exists((dir / "nope").string()), false);
  if (old_profile) ::setenv("USERPROFILE", old_profile, 1); else ::unsetenv("USERPROFILE");
}

TEST_F(FileCommands, ResolvePathFollowsShortcutsAndLaunchers) {
  // A shortcut of the documented layout: header, LinkInfo with a local base path.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The header is 76 bytes (0x4C): 4 for the size, 16 for the class id, 4 for the flags and 52
  // zeros. Flag 0x2 says that a LinkInfo block follows.
  std::string link = u32(0x4C) + std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16) +
                     u32(0x2) + std::string(76 - 24, '\0');
  const std::string base = "C:\\target.txt";
  // The block is 43 bytes for the 13-character path: seven 4-byte fields (28), an empty suffix
  // (1), the path (13) and its NUL (1). The offsets count from the start of the block, so the
  // suffix is at 28 and the path at 29. Numbers are little-endian, as u32 writes them.
  link += u32(0x1C + 1 + static_cast<std::uint32_t>(base.size()) + 1) + u32(0x1C) + u32(1) + u32(0) + u32(0x1C + 1) +
          u32(0) + u32(0x1C) + std::string(1, '\0') + base + std::string(1, '\0');
  // The upper-case extension checks that shortcuts are recognised without regard to case.
  std::ofstream(dir / "Target.LNK", std::ios::binary) << link;
  // 90 bytes keep the whole header but only 14 of the LinkInfo block, so the path it promises is
  // cut away.
  std::ofstream(dir / "broken.lnk", std::ios::binary) << link.substr(0, 90);
  write_file(dir / "app.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/env --help %f\n");

  EXPECT_EQ(*resolve_file_path((dir / "Target.LNK").string()), "C:\\target.txt");
  // Whatever cannot be resolved comes back as it was given, without an error: a damaged shortcut,
  // a missing one and a file of another kind.
  for (const fs::path& p : {dir / "broken.lnk", dir / "missing.lnk", dir / "plain.txt"}) {
    EXPECT_EQ(*resolve_file_path(p.string()), p.string());
  }
  // Just the program is returned; the option and the %f placeholder of the Exec line are dropped.
  EXPECT_EQ(*resolve_file_path((dir / "app.desktop").string()), "/usr/bin/env");
}

// A NUL would cut the path short at the system: the text before it names another file.
TEST_F(FileCommands, PathsWithNulNeverReachTheSystem) {
  write_file(dir / "a", "keep");
  // The length 9 is given explicitly because a string built from the bare literal would end at the
  // NUL.
  const std::string cut = (dir / "a").string() + std::string("\0/ignored", 9);
  for (auto r : {fs_crud_write(cut, "x"), fs_crud_delete(cut)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file name contained an unexpected NUL byte");
  }
  EXPECT_EQ(read_file(dir / "a"), "keep");
  // The checks that have no error to report fall back to their plain answers: false here, the
  // unchanged path from resolve, and an empty list from the search.
  EXPECT_EQ(*fs_exists(cut), false);
  EXPECT_EQ(*resolve_file_path(cut + ".lnk"), cut + ".lnk");
  EXPECT_TRUE(fs_search(dir.path().string() + std::string("\0", 1), std::nullopt, std::nullopt)->empty());
  auto emb = import_embedded_resource("aGk=", std::string("a\0.png", 6), dir.path().string(), "image", std::nullopt);
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error(), "Failed to persist embedded resource: file name contained an unexpected NUL byte");
  // Checked by the surviving file: deleting the shortened path would have removed "a".
  auto del = delete_resource(cut);
  ASSERT_FALSE(del);
  EXPECT_TRUE(fs::exists(dir / "a"));
}

}  // namespace
}  // namespace orbitane
