/*
 * Checks how attached files are named and copied into a chat's folder, and how files and whole
 * folders are deleted, using real files and SQLite databases below a temporary directory. Each
 * fixture test passes its own root as the custom base, so the expected paths can be spelled out in
 * full. A folder is named after the end of the session id, so two sessions can share one. Deletion
 * therefore depends on the database rows: the folder goes only when no other session or project
 * has records in it.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sessions/commands.hpp"
#include "sessions/managed_copy.hpp"
#include "store_test_support.hpp"
#include "file_test_support.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using sessions::delete_chat_dir;
using sessions::delete_chat_file;
using sessions::persist_chat_file;

// Its last six characters, 3b4c5d, give the folder name chat-3b4c5d used in the tests below.
constexpr const char* kId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

// The number goes before the last extension only, so archive.tar.gz becomes archive.tar_1.gz. The
// leading dot of .env starts no extension, and the bare trailing dot of "notes." is dropped. Paths
// ending in a root or ".." have no name to copy to.
TEST(ManagedCopy, NamesAndCandidates) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
    const char* second;
  };
  const Case cases[] = {
      {"/docs/report.pdf", "report.pdf", "report_1.pdf"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar_1.gz"},
      {"/x/.env", ".env", ".env_1"},
      {"Makefile", "Makefile", "Makefile_1"},
      {"notes.", "notes.", "notes_1"},
      {"/docs/dir/", "dir", "dir_1"},
      {"/docs/dir/.", "dir", "dir_1"},
      {"/", std::nullopt, ""},
      {"", std::nullopt, ""},
      {".", std::nullopt, ""},
      {"/docs/..", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessions::final_name(c.path), c.name) << c.path;
    // Rows without a name have nothing to number; their second column is a filler.
    if (c.name) {
      EXPECT_EQ(sessions::numbered_name(*c.name, 1), c.second) << c.path;
    }
  }
  EXPECT_EQ(sessions::numbered_name("report.pdf", 12), "report_12.pdf");
}

class ChatFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Initialised from dir, so it must stay declared after it. The directory itself is not created
  // here, which lets tests check whether a call made it.
  fs::path root = dir / "root";
  std::optional<std::string> custom() const { return root.string(); }
};

TEST_F(ChatFiles, PersistNeverOverwrites) {
  const fs::path files = root / "chat" / "chat-3b4c5d" / "file";
  struct Case {
    const char* source;
    std::vector<const char*> names;
  };
  const Case cases[] = {
      {"report.pdf", {"report.pdf", "report_1.pdf", "report_2.pdf"}},
      {".env", {".env", ".env_1"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar_1.gz"}},
  };
  for (const auto& c : cases) {
    const fs::path source = dir / "src" / c.source;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // The same source is rewritten with new content each round, so the text of a copy tells
      // which round wrote it and an overwritten copy would show.
      write_file(source, "copy " + std::to_string(i));
      auto r = persist_chat_file(kId, false, source.string(), custom());
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->get<std::string>(), (files / c.names[i]).string());
      EXPECT_EQ(read_file(files / c.names[i]), "copy " + std::to_string(i));
    }
  }
  EXPECT_EQ(read_file(files / "report.pdf"), "copy 0");  // the first copy is untouched
}

TEST_F(ChatFiles, DanglingLinkIsNeverWrittenThrough) {
  const fs::path files = root / "chat" / "chat-abc" / "file";
  fs::create_directories(files);
  // The link's target does not exist, so a plain exists() check would call a.txt free, and writing
  // to it would create outside.txt. The name must count as taken, which moves the copy to a_1.txt.
  fs::create_symlink(dir / "outside.txt", files / "a.txt");
  write_file(dir / "a.txt", "data");
  auto r = persist_chat_file("abc", false, (dir / "a.txt").string(), custom());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (files / "a_1.txt").string());
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
}

// The last six characters of kb_4c5d are b_4c5d, giving proj-b_4c5d. The true flag puts the
// attachment under chat, although the id begins with kb_.
TEST_F(ChatFiles, KnowledgeBaseAttachmentsGoBelowChat) {
  write_file(dir / "a.txt", "x");
  auto r = persist_chat_file("kb_4c5d", true, (dir / "a.txt").string(), custom());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (root / "chat" / "proj-b_4c5d" / "file" / "a.txt").string());
  EXPECT_FALSE(fs::exists(root / "kb"));
}

TEST_F(ChatFiles, PersistFailures) {
  auto missing = persist_chat_file(kId, false, (dir / "missing.txt").string(), custom());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Copy failed: No such file or directory");
  EXPECT_TRUE(fs::is_directory(root / "chat" / "chat-3b4c5d" / "file"));  // made before the copy

  auto folder = persist_chat_file(kId, false, dir.path().string(), custom());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Copy failed: Is a directory");

  // Neither path has a final component to name the copy after.
  for (const char* bad : {"/", "/tmp/.."}) {
    auto r = persist_chat_file(kId, false, bad, custom());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid filename");
  }
  // The earlier calls created root. Removing it lets the last check prove that a refused id
  // creates no directory at all.
  fs::remove_all(root);
  auto refused = persist_chat_file("ab/../../cd", false, (dir / "a").string(), custom());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Invalid session id"), std::string::npos);
  EXPECT_FALSE(fs::exists(root));
}

// Deleting is repeatable: a file that is already gone counts as success with its own message,
// while a directory is refused and left in place.
TEST_F(ChatFiles, DeleteFile) {
  write_file(dir / "a.txt", "x");
  EXPECT_EQ(*delete_chat_file((dir / "a.txt").string()), "File deleted: " + (dir / "a.txt").string());
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_EQ(*delete_chat_file((dir / "a.txt").string()), "File already gone");
  auto folder = delete_chat_file(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to delete: Is a directory");
  EXPECT_TRUE(fs::exists(dir.path()));
}

TEST_F(ChatFiles, DeleteDirRemovesLinksButNotTheirTargets) {
  Runtime rt{{.workers = 1, .blocking = 2}};
  // This has to come first: creating the symlinks below makes no parent directories, so the chat's
  // file folder must already exist.
  ASSERT_TRUE(test::init_chat(rt, "kb_4c5d", false, root));
  const fs::path folder = root / "kb" / "kb_4c5d";
  write_file(dir / "keep" / "precious.txt", "keep me");
  // A recursive delete that followed this link would remove precious.txt outside the chat's
  // folder.
  fs::create_directory_symlink(dir / "keep", folder / "file" / "linked");
  fs::create_symlink(dir / "keep" / "precious.txt", folder / "file" / "link.txt");

  auto r = delete_chat_dir("kb_4c5d", false, custom());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), "对话目录已删除: " + folder.string());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_file(dir / "keep" / "precious.txt"), "keep me");
  // A second deletion succeeds, with a message saying that the directory does not exist and
  // nothing needs doing. An id containing path parts is an error instead.
  EXPECT_EQ(*delete_chat_dir("kb_4c5d", false, custom()), "对话目录不存在，无需处理");
  EXPECT_FALSE(delete_chat_dir("kb_/..", false, custom()));
}

TEST_F(ChatFiles, DeletingOneOfTwoSessionsOfAFolderKeepsTheOther) {
  Runtime rt{{.workers = 1, .blocking = 2}};
  const std::string other = "00000000-0000-4000-8000-0000003b4c5d";  // same last six characters
  auto r = test::init_chat(rt, kId, false, root);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(test::init_chat(rt, other, false, root));
  const fs::path folder = root / "chat" / "chat-3b4c5d";
  // Both sessions end in 3b4c5d and so use the same folder; the path from the first init therefore
  // serves for the rows of both.
  const fs::path db_file = r->get<std::string>();
  {
    auto db = test::open_db(db_file);
    test::add_message(db, kId, "the first chat's words");
    test::add_message(db, other, "the second chat's words");
    test::add_message(db, other, "more second words");
    ASSERT_TRUE(db.exec("INSERT INTO chat_sessions (id, title) VALUES ('" + std::string(kId) + "', 'one'), ('" +
                        other + "', 'two')"));
  }
  write_file(dir / "a.txt", "attached");
  ASSERT_TRUE(persist_chat_file(other, false, (dir / "a.txt").string(), custom()));

  auto first = delete_chat_dir(other, false, custom());
  ASSERT_TRUE(first) << first.error();
  // The message says that other sessions share the directory and only this session's records were
  // deleted. The attachment stays too, even though the deleted session added it.
  EXPECT_EQ(first->get<std::string>(), "对话目录由其他会话共用，已删除本会话的记录: " + folder.string());
  EXPECT_EQ(read_file(folder / "file" / "a.txt"), "attached");
  {
    auto db = test::open_db(db_file);
    EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM ai_messages WHERE chat_id = '" + other + "'"), 0);
    EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM chat_sessions WHERE id = '" + other + "'"), 0);
    EXPECT_EQ(test::count_rows(db, "SELECT count(*) FROM chat_sessions"), 1);
    // With rank 1, FTS5 also compares the index with the content table, so this fails if messages
    // were deleted without their index entries.
    EXPECT_TRUE(db.exec("INSERT INTO ai_messages_fts(ai_messages_fts, rank) VALUES ('integrity-check', 1)"));
  }
  auto kept = sessions::search_chat_messages(db_file.string(), "words");
  ASSERT_TRUE(kept) << kept.error();
  // All three messages contain "words"; a single hit shows that the deleted session's two are gone
  // from the search.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0]["chat_id"], kId);

  // The last session recorded takes the folder with it.
  auto last = delete_chat_dir(kId, false, custom());
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->get<std::string>(), "对话目录已删除: " + folder.string());
  EXPECT_FALSE(fs::exists(folder));
}

// Both project ids end in aaaaaa and so map to one folder. A single document chunk of the other
// project, without any chat message, is enough to keep it.
TEST_F(ChatFiles, KnowledgeRowsOfAnotherProjectKeepTheFolder) {
  Runtime rt{{.workers = 1, .blocking = 2}};
  auto r = test::init_chat(rt, "project-aaaaaa", true, root);
  ASSERT_TRUE(r) << r.error();
  {
    auto db = test::open_db(r->get<std::string>());
    ASSERT_TRUE(db.exec("INSERT INTO document_chunks (id, project_id, content) VALUES ('c1', 'other-aaaaaa', 'x')"));
  }
  auto kept = delete_chat_dir("project-aaaaaa", true, custom());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(fs::exists(r->get<std::string>()));
}

}  // namespace
}  // namespace orbitane
