/*
 * Checks that files and embedded base64 content are imported into the right resource folder, and
 * that files and project folders are deleted, all on the real file system. Each test has its own
 * temporary folder and passes a root below it to the calls that take one. The fixture only names
 * that root and does not create it, so a test can tell from its absence that a refused call made
 * nothing.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sessions/commands.hpp"
#include "file_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using sessions::delete_project_folder;
using sessions::delete_resource;
using sessions::import_embedded_resource;
using sessions::import_resource;

class Resources : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  fs::path root = dir / "root";
  std::optional<std::string> custom() const { return root.string(); }
};

TEST_F(Resources, FolderByTypeAndProject) {
  write_file(dir / "photo.png", "png");
  struct Case {
    const char* type;
    std::optional<std::string> project;
    fs::path folder;
  };
  // Type and project decide the folder together. Without a project the folder is "common". For
  // project "p" music goes to images, but for flow_AB12CD even an image goes to files. Type kb
  // moves kb_123 and knowledgebase from below flows to below kb, while a video for knowledgebase
  // lands in that project's folder with no subfolder.
  const Case cases[] = {
      {"image", std::nullopt, root / "flows" / "common" / "images"},
      {"Image", "flow_AB12CD", root / "flows" / "flow_AB12CD" / "files"},
      {"file", "flow_AB12CD", root / "flows" / "flow_AB12CD" / "files"},
      {"music", "p", root / "flows" / "p" / "images"},
      {"app", "p", root / "flows" / "p" / "apps"},
      {"", "p", root / "flows" / "p" / "files"},
      {"kb", "kb_123", root / "kb" / "kb_123" / "kb"},
      {"video", "knowledgebase", root / "flows" / "knowledgebase"},
      {"kb", "knowledgebase", root / "kb" / "knowledgebase" / "kb"},
      {"audio", "", root / "flows" / "images"},
  };
  for (const auto& c : cases) {
    auto r = import_resource((dir / "photo.png").string(), custom(), c.type, c.project);
    ASSERT_TRUE(r) << c.type << ": " << r.error();
    // Only the folder is compared, because two rows share one and the second import there finds
    // photo.png already taken.
    EXPECT_EQ(fs::path(r->get<std::string>()).parent_path(), c.folder) << c.type << " " << c.project.value_or("-");
  }
}

TEST_F(Resources, ImportsNeverReplaceAFile) {
  write_file(dir / "photo.png", "one");
  const fs::path folder = root / "flows" / "common" / "images";
  // The number goes before the extension and counts up until a name is free.
  for (const char* expected : {"photo.png", "photo_1.png", "photo_2.png"}) {
    auto r = import_resource((dir / "photo.png").string(), custom(), "image", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), (folder / expected).string());
  }
  // "aGk=" is "hi"; the folder part of the name is dropped, either separator.
  for (const char* name : {"sub\\pic.png", "a/b/pic.png"}) {
    auto r = import_embedded_resource("aGk=", name, custom(), "image", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::path(r->get<std::string>()).parent_path(), folder);
  }
  // Both names above reduce to pic.png, so the second import had to become pic_1.png.
  EXPECT_EQ(read_file(folder / "pic.png"), "hi");
  EXPECT_EQ(read_file(folder / "pic_1.png"), "hi");
  // These go to the files folder, so they do not enter the count below: three photos and two pics
  // make five.
  for (const char* expected : {"skill_resource", "skill_resource_1"}) {
    auto r = import_embedded_resource("", "", custom(), "doc", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), (root / "flows" / "common" / "files" / expected).string());
  }
  // Nothing else is left in the folder (no staging file).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 5);
}

TEST_F(Resources, EmbeddedContentIsStrictBase64) {
  // Covers missing, surplus and misplaced padding, white space, and "-" from the URL alphabet.
  // "aGl=" is subtler: it holds the same two bytes as "aGk=", but the bits left over before the
  // padding are not zero.
  const char* bad[] = {"aGk", "aG k=", "aGk=\n", "aGl=", "aGk==", "a===", "aGk-", "=aGk", "aG=k"};
  for (const char* content : bad) {
    auto r = import_embedded_resource(content, "x.bin", custom(), "file", "p");
    ASSERT_FALSE(r) << content;
    EXPECT_TRUE(r.error().starts_with("Invalid embedded resource encoding: ")) << r.error();
  }
  const fs::path folder = root / "flows" / "p" / "files";
  EXPECT_TRUE(fs::is_directory(folder));  // made before the content was looked at
  EXPECT_TRUE(fs::is_empty(folder));
  auto ok = import_embedded_resource("AAECAwQ=", "x.bin", custom(), "file", "p");
  ASSERT_TRUE(ok) << ok.error();
  // The length is given because the first byte is NUL, where a C string would end.
  EXPECT_EQ(read_file(folder / "x.bin"), std::string("\0\1\2\3\4", 5));
}

TEST_F(Resources, ProjectNamesThatLeaveTheirFolderAreRefusedFirst) {
  write_file(dir / "a.txt", "x");
  // Separators of both kinds, drive prefixes, a NUL and two dots are refused. "x..y" shows that
  // the dots count anywhere in the name, not just as a whole path step.
  const std::string names[] = {"..\\x", "a\\b", "a/b", "C:temp", "c:", "..", "x..y", "/abs", std::string("a\0b", 3)};
  for (const std::string& project : names) {
    auto a = import_resource((dir / "a.txt").string(), custom(), "file", project);
    ASSERT_FALSE(a) << project;
    EXPECT_EQ(a.error(), "projectFolderName 非法");
    auto b = import_embedded_resource("aGk=", "a.txt", custom(), "file", project);
    ASSERT_FALSE(b) << project;
    EXPECT_EQ(b.error(), "projectFolderName 非法");
    auto c = delete_project_folder(custom(), project);
    ASSERT_FALSE(c) << project;
    EXPECT_EQ(c.error(), "projectFolderName 非法");
  }
  // The name is checked before a folder is made; otherwise the root would exist by now.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(Resources, DeleteResourceTakesExactlyOneFile) {
  write_file(dir / "a.txt", "x");
  // On Linux, removing a file needs write permission on its folder, not on the file, so a
  // read-only file can still be deleted.
  fs::permissions(dir / "a.txt", fs::perms::owner_read);
  EXPECT_EQ(*delete_resource((dir / "a.txt").string()), "File deleted: " + (dir / "a.txt").string());
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  auto missing = delete_resource((dir / "a.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File not found: " + (dir / "a.txt").string());
  // An empty folder is the telling case: std::filesystem::remove would delete it, so it has to be
  // recognised as a folder first.
  fs::create_directories(dir / "folder");
  auto folder = delete_resource((dir / "folder").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to delete file: Is a directory");
  EXPECT_TRUE(fs::exists(dir / "folder"));
}

TEST_F(Resources, DeleteProjectFolder) {
  const fs::path project = root / "flows" / "flow_AB12CD";
  write_file(project / "images" / "a.png", "x");
  write_file(dir / "outside" / "keep.txt", "keep");
  // The link leads out of the project. Deletion must remove the link itself and not follow it, or
  // keep.txt would be lost.
  fs::create_directory_symlink(dir / "outside", project / "linked");
  // Surrounded by a space, an ideographic space (U+3000) and a tab, which are trimmed before the
  // path is built.
  auto r = delete_project_folder(custom(), " \u3000flow_AB12CD\t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "Folder deleted: " + project.string());
  EXPECT_FALSE(fs::exists(project));
  EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");

  // A project folder that is already gone counts as success, unlike a missing file in
  // delete_resource.
  EXPECT_EQ(*delete_project_folder(custom(), "flow_AB12CD"), "Folder not found: " + project.string());
  // Trimming leaves nothing of such names. They must fail, because a path built without a name
  // would point at the folder that holds the projects.
  for (const char* blank : {"", "  ", "\u3000"}) {
    auto e = delete_project_folder(custom(), blank);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "projectFolderName 不能为空");
  }
  write_file(root / "flows" / "afile", "x");
  auto file = delete_project_folder(custom(), "afile");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Failed to delete folder: Not a directory");
  EXPECT_TRUE(fs::exists(root / "flows" / "afile"));
}

}  // namespace
}  // namespace orbitane
