/*
 * Tests the loft store on real files below a temporary directory: creating its folders and
 * database, copying files in under a session prefix, deleting them by that prefix, and the path
 * queries. The Loft fixture supplies the runtime and the paths, and its init() turns the callback
 * command into a returned Result. The other commands are called directly. The root folder does not
 * exist at the start of a test, so a test can check what a command creates or leaves uncreated.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sessions/commands.hpp"
#include "sessions/dir_size.hpp"
#include "store_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using namespace sessions;

// Its last eight characters, 1a9b4c3d, are the prefix that stored copies get.
constexpr const char* kId = "0b5d7c2e-9a41-4f3b-8c6d-2e7f1a9b4c3d";

// The stream is a temporary, so the file is flushed and closed before the function returns and its
// size can be relied on.
void write_file(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Member order matters: root is built from dir and files from root, and members are initialised in
// the order they are declared.
class Loft : public ::testing::Test {
 protected:
  Result<Json> init(const std::string& id = "_init_") {
    return test::await_reply([&](Reply reply) {
      init_loft_dir(rt, id, root.string(), std::move(reply), test::fast_settings());
    });
  }
  Runtime rt{{.workers = 2, .blocking = 2}};
  test::TempDir dir;
  fs::path root = dir / "root";
  fs::path files = root / "loft" / "files";
};

TEST_F(Loft, InitMakesFoldersAndSchemaAndIsRepeatable) {
  testing::internal::CaptureStdout();
  auto r = init();
  // Capture ends before the first assertion that can leave the test, otherwise stdout would stay
  // captured.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  const fs::path db_file = root / "loft" / "loft.db";
  EXPECT_EQ(r->get<std::string>(), db_file.string());
  EXPECT_NE(out.find("[Loft] loft.db initialized at: " + db_file.string()), std::string::npos) << out;
  for (const char* sub : {"files", "media", "vector_store"}) EXPECT_TRUE(fs::is_directory(root / "loft" / sub));

  // Both schemas are read through cli_schema, so a difference lies in the databases and not in how
  // they are printed.
  auto reference = test::cli_database(dir.path(), "loft_schema.sql");
  auto schema = test::cli_schema(db_file);
  EXPECT_EQ(schema, test::cli_schema(reference));
  {
    // Written between the two init calls, so the later checks show that a repeated init keeps
    // existing rows. The inner scope closes this connection first.
    auto db = test::open_db(db_file);
    ASSERT_TRUE(db.exec("INSERT INTO loft_messages (session_id, role, content) VALUES ('s', 'user', 'pointer text')"));
  }
  auto again = init("");  // any id gives the same store
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(test::cli_schema(db_file), schema);
  auto db = test::open_db(db_file);
  // The test wrote to loft_messages alone, so finding the word shows that the schema keeps the
  // full-text index in step on insert. After the UPDATE the old word must be gone from the index
  // too.
  EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM loft_messages_fts WHERE loft_messages_fts MATCH 'pointer'"), 1);
  ASSERT_TRUE(db.exec("UPDATE loft_messages SET content = 'other'"));
  EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM loft_messages_fts WHERE loft_messages_fts MATCH 'pointer'"), 0);
  // The row has an unlisted role and no content, and the schema must refuse it.
  EXPECT_FALSE(db.exec("INSERT INTO loft_messages (session_id, role) VALUES ('s', 'bot')"));
}

TEST_F(Loft, InitReportsAFolderItCannotMake) {
  fs::create_directories(root);
  // A plain file where the folder belongs makes creating loft/files fail with "Not a directory".
  std::ofstream(root / "loft") << "a file, not a folder";
  auto r = init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create loft files directory: Not a directory");
}

TEST_F(Loft, PersistTagsCopiesWithThePrefixAndDeleteRemovesThem) {
  write_file(dir / "src" / "a.txt", 3);
  // The same source is stored three times. A name already taken gets _1, then _2, placed before
  // the extension, so earlier copies are not overwritten.
  for (const char* expected : {"1a9b4c3d_a.txt", "1a9b4c3d_a_1.txt", "1a9b4c3d_a_2.txt"}) {
    auto r = persist_loft_file(kId, (dir / "src" / "a.txt").string(), root.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), (files / expected).string());
  }
  write_file(dir / "src" / "notes", 1);
  // An id shorter than eight characters is used whole, giving abc_notes.
  EXPECT_EQ(persist_loft_file("abc", (dir / "src" / "notes").string(), root.string())->get<std::string>(),
            (files / "abc_notes").string());
  fs::create_directories(files / "1a9b4c3d_folder");  // not a file: stays, not counted

  // Three copies carry the prefix 1a9b4c3d_ as files; the folder with that prefix and the abc_
  // file are not among them.
  EXPECT_EQ(*delete_loft_dir(kId, root.string()), "已清理 3 个会话关联文件");
  EXPECT_TRUE(fs::exists(files / "abc_notes"));
  EXPECT_TRUE(fs::exists(files / "1a9b4c3d_folder"));
  EXPECT_EQ(*delete_loft_dir(kId, root.string()), "已清理 0 个会话关联文件");
  // A root that does not exist counts as nothing to delete, not as an error.
  EXPECT_EQ(*delete_loft_dir("abc", (dir / "no-root").string()), "已清理 0 个会话关联文件");
}

TEST_F(Loft, PersistFailures) {
  // Each id is exactly eight characters, so its separators fall inside the tail used as prefix and
  // could lead out of the folder.
  for (const char* id : {"/../../x", "abc/../d", "\\..\\evil"}) {
    auto r = persist_loft_file(id, (dir / "a.txt").string(), root.string());
    ASSERT_FALSE(r) << id;
    EXPECT_NE(r.error().find("Invalid session id"), std::string::npos) << r.error();
  }
  // The id is checked before any folder is made, and before the source is looked at: dir / "a.txt"
  // does not exist yet, still the id is what the error names.
  EXPECT_FALSE(fs::exists(root));
  // A separator before the eight-byte tail is not part of any name.
  write_file(dir / "a.txt", 1);
  EXPECT_TRUE(persist_loft_file("x/y-12345678", (dir / "a.txt").string(), root.string()));

  auto missing = persist_loft_file(kId, (dir / "missing").string(), root.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Copy failed: No such file or directory");
  // The path "/" has no last component to name the copy after.
  auto bad = persist_loft_file(kId, "/", root.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid filename");
}

TEST_F(Loft, PathQueries) {
  write_file(dir / "tree" / "a", 10);
  write_file(dir / "tree" / "sub" / "b", 20);
  write_file(dir / "tree" / "sub" / "deeper" / "c", 30);
  fs::create_directories(dir / "tree" / "empty");
  // 10 + 20 + 30 bytes, from three levels. A file given as the top, like a missing path, yields 0
  // without an error.
  EXPECT_EQ(*get_dir_size((dir / "tree").string()), 60);
  EXPECT_EQ(*get_dir_size((dir / "tree" / "empty").string()), 0);
  EXPECT_EQ(*get_dir_size((dir / "tree" / "a").string()), 0);
  EXPECT_EQ(*get_dir_size((dir / "missing").string()), 0);

  // Loops back to the top and to a parent; a link to a file counts its target.
  fs::create_directory_symlink(dir / "tree", dir / "tree" / "sub" / "deeper" / "loop");
  fs::create_directory_symlink(dir / "tree" / "sub", dir / "tree" / "sub" / "self");
  fs::create_symlink(dir / "gone", dir / "tree" / "dangling");
  // The links back into the tree must neither loop for ever nor count a folder twice, and the
  // dangling link adds nothing, so the sum stays 60.
  EXPECT_EQ(dir_size(dir / "tree"), 60u);
  // A link given as the starting point is followed: loop leads to tree, so the whole tree is
  // counted once.
  EXPECT_EQ(dir_size(dir / "tree" / "sub" / "deeper" / "loop"), 60u);

  EXPECT_EQ(*check_path_exists((dir / "tree" / "a").string()), true);
  // The check follows links, so one whose target is gone counts as not existing.
  EXPECT_EQ(*check_path_exists((dir / "tree" / "dangling").string()), false);
  EXPECT_EQ(*check_path_exists((dir / "missing").string()), false);
}

}  // namespace
}  // namespace orbitane
