/*
 * Pins how a session id becomes a folder and a database name below the data root, and how that
 * root is chosen. Ids starting with "kb_" are used whole; others are cut to a tail of at most six
 * bytes behind "chat-" or "proj-". The other tests cover ids that are refused, cuts inside a UTF-8
 * character, and the APPDATA fallback.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/session_paths.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;

TEST(SessionPaths, FolderRule) {
  struct Case {
    std::string id;
    bool is_project;
    std::string folder;  // below the root
    std::string db;
  };
  const Case cases[] = {
      {"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", false, "chat/chat-3b4c5d", "session.db"},
      {"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", true, "chat/proj-3b4c5d", "session.db"},
      {"kb_4c5d", false, "kb/kb_4c5d", "knowledgebase.db"},
      {"kb_4c5d", true, "kb/kb_4c5d", "knowledgebase.db"},  // isProject plays no part
      {"abc", false, "chat/chat-abc", "session.db"},
      {"abcdef", true, "chat/proj-abcdef", "session.db"},     // six bytes: whole
      {"abcdefgh", true, "chat/proj-cdefgh", "session.db"},
      {"", false, "chat/chat-", "session.db"},
      {"", true, "chat/proj-", "session.db"},
      {"kb", false, "chat/chat-kb", "session.db"},
      {"kb_", false, "kb/kb_", "knowledgebase.db"},
      {"KB_4c5d", false, "chat/chat-B_4c5d", "session.db"},  // case-sensitive
      {"kb-4c5d", false, "chat/chat-b-4c5d", "session.db"},
      {"session_20240101_a1b2c3", true, "chat/proj-a1b2c3", "session.db"},
      {"x/../../..abcdef", false, "chat/chat-abcdef", "session.db"},  // the separator is not in the tail
  };
  const fs::path root = "/data/root";
  for (const auto& c : cases) {
    auto dir = paths::session_dir(root, c.id, c.is_project);
    ASSERT_TRUE(dir) << c.id << ": " << dir.error();
    EXPECT_EQ(*dir, root / c.folder) << c.id;
    EXPECT_EQ(paths::session_db_name(c.id), c.db) << c.id;
  }
}

TEST(SessionPaths, FolderNamesWithSeparatorsAreRefused) {
  // The explicit lengths 6 and 7 keep the embedded NUL, which a plain literal would end at. A
  // "kb_" id is checked whole; for others the tail matters: "abcd/ef" is cut to "bcd/ef", which
  // still has a separator.
  for (const std::string& id : std::vector<std::string>{"kb_../x", "kb_a/b", "abcd/ef", "ab\\cdef", "kb_\\x", std::string("kb_a\0b", 6),
                         std::string("ab\0cdef", 7), "/", "../../../../../../etc/x/"}) {
    auto dir = paths::session_dir("/root", id, false);
    ASSERT_FALSE(dir) << id;
    EXPECT_NE(dir.error().find("Invalid session id"), std::string::npos);
  }
}

TEST(SessionPaths, AttachmentsStayBelowChatForKnowledgeBaseIds) {
  // The id has seven bytes, so the ordinary six-byte tail rule gives "b_4c5d"; the kb folder is
  // not used here.
  auto dir = paths::chat_session_dir("/r", "kb_4c5d", false);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/r/chat/chat-b_4c5d"));
}

TEST(SessionPaths, TailNeverStartsInsideACharacter) {
  // "é" is two bytes; the six-byte cut of "aé12345" would start inside it.
  EXPECT_EQ(paths::id_tail("a\xC3\xA9" "12345", 6), "12345");
  // Eight bytes again, but the cut at offset 2 falls on the first byte of "é", so all six bytes
  // stay.
  EXPECT_EQ(paths::id_tail("ab\xC3\xA9" "1234", 6), "\xC3\xA9" "1234");
  EXPECT_EQ(paths::id_tail("\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0", 6), "\xE5\xA5\xBD\xE4\xBD\xA0");
  // Every byte looks like a continuation byte, so skipping forward to a character start uses up
  // the whole tail.
  EXPECT_EQ(paths::id_tail("\x80\x80\x80\x80\x80\x80\x80", 6), "");  // not UTF-8: still no failure
  EXPECT_EQ(paths::chat_folder_name("0b5d7c2e-9a41-4f3b-8c6d-2e7f1a9b4c3d", false), "chat-9b4c3d");
  EXPECT_EQ(paths::id_tail("0b5d7c2e-9a41-4f3b-8c6d-2e7f1a9b4c3d", 8), "1a9b4c3d");
}

TEST(SessionPaths, DataRoot) {
  EXPECT_EQ(paths::data_root(std::string("/custom")), fs::path("/custom"));
  EXPECT_EQ(paths::data_root(std::string("")), fs::path(""));  // relative to the working folder
  EXPECT_EQ(*paths::session_dir(paths::data_root(std::string("")), "abc", false), fs::path("chat/chat-abc"));

  const char* old = std::getenv("APPDATA");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer is
  // only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("APPDATA", "/roaming", 1);
  EXPECT_EQ(paths::data_root(std::nullopt), fs::path("/roaming/com.korv.orbitane/Orbitane_Data"));
  EXPECT_EQ(paths::default_data_root(), fs::path("/roaming/com.korv.orbitane/Orbitane_Data"));
  if (old) ::setenv("APPDATA", saved.c_str(), 1); else ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace orbitane
