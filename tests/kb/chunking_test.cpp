/*
 * Checks how text is cut into overlapping chunks, from strings, from streams of byte pieces and
 * from files, and what the ingest commands make of the result. Generated texts with characters of
 * one, three and four bytes go through chunk_text and are compared with a plain cut on code
 * points, then fed to TextChunker in random pieces that must give the same chunks. The file tests
 * write exact bytes to a temporary folder and check refusals, size limits, metadata and error
 * texts.
 */
#include "kb/chunking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>

#include "core/utf8.hpp"
#include "kb/commands.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::kb {
namespace {

namespace fs = std::filesystem;

// A text of n characters mixing ASCII, CJK (3 bytes) and characters outside the BMP (4 bytes), so
// the cuts fall next to every width.
std::string text_of(std::size_t n) {
  std::u32string s;
  // The first seven characters take 1, 3, 1, 4, 1, 1 and 3 bytes; where both conditions hold, as
  // at k = 31, the four-byte character wins.
  for (std::size_t k = 0; k < n; ++k) s.push_back(k % 7 == 3 ? U'😀' : k % 5 == 1 ? U'中' : char32_t('a' + k % 26));
  return utf8::encode(s);
}

// The cut done on code points, the plain way.
std::vector<std::string> reference(const std::string& text, std::size_t size, std::size_t overlap) {
  std::u32string cps = utf8::decode(text);
  std::vector<std::string> out;
  // The step is size minus overlap, so overlap must be smaller than size or the loop would not
  // advance.
  for (std::size_t start = 0; start < cps.size(); start += size - overlap) {
    out.push_back(utf8::encode(std::u32string_view(cps).substr(start, size)));
    // Stops once a chunk reaches the end. For 950 characters the chunk at 450 does; going on to
    // 900 would add one that only repeats the overlap.
    if (start + size >= cps.size()) break;
  }
  return out;
}

std::vector<std::string> streamed(const std::string& text, unsigned seed) {
  TextChunker chunker;
  std::mt19937 rng(seed);
  for (std::size_t pos = 0; pos < text.size();) {
    // Odd seeds cut pieces of 1 to 3 bytes, which often split a character; even seeds cut 1 to
    // 700. The fixed seed makes a failure repeatable.
    std::size_t n = std::min<std::size_t>(text.size() - pos, 1 + rng() % (seed % 2 ? 3 : 700));
    EXPECT_TRUE(chunker.feed(std::string_view(text).substr(pos, n)));
    pos += n;
  }
  EXPECT_TRUE(chunker.finish());
  return chunker.take();
}

TEST(Chunking, BoundariesCountCharactersNotBytes) {
  struct Case {
    std::size_t chars;
    std::size_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {499, 1}, {500, 1}, {501, 2}, {950, 2}, {951, 3}, {1400, 3}, {1401, 4}};
  // The first chunk covers 500 characters and each further one adds 450, so the count rises just
  // past 500, 950 and 1400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    std::string text = text_of(c.chars);
    auto chunks = chunk_text(text);
    ASSERT_EQ(chunks.size(), c.chunks);
    EXPECT_EQ(chunks, reference(text, 500, 50));
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(utf8::length(chunks[i]), 500u);
    for (const auto& ch : chunks) EXPECT_TRUE(utf8::is_valid(ch));
    // Pieces cut anywhere, even inside characters, give the same chunks.
    for (unsigned seed : {1u, 2u, 7u}) EXPECT_EQ(streamed(text, seed), chunks) << seed;
  }
  // The second chunk starts at character 450 and holds the remaining 51.
  EXPECT_EQ(chunk_text(text_of(501))[1], utf8::encode(utf8::decode(text_of(501)).substr(450)));
  EXPECT_EQ(chunk_text("   "), std::vector<std::string>{"   "});  // white space is kept
  // An overlap equal to the size leaves a step of zero.
  EXPECT_THAT(chunk_text("abc", 3, 3), ::testing::IsEmpty());    // outside the contract: refused
  EXPECT_EQ(chunk_text("abcdef", 4, 1), (std::vector<std::string>{"abcd", "def"}));
}

TEST(Chunking, StreamsAreStrictUtf8AndKeepAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  TextChunker ok;
  ASSERT_TRUE(ok.feed(bom + "hello"));
  ASSERT_TRUE(ok.finish());
  EXPECT_EQ(ok.take(), std::vector<std::string>{bom + "hello"});
  // In order: a lead byte without its continuation, an overlong form, a surrogate, a code point
  // above U+10FFFF, a character cut short at the end, and a stray continuation byte.
  for (std::string bad : {std::string("caf\xE9"), std::string("\xC0\xAF"), std::string("a\xED\xA0\x80"),
                          std::string("\xF4\x90\x80\x80"), std::string("\xE4\xB8"), std::string("x\x80")}) {
    TextChunker c;
    bool fed = c.feed(bad);
    // A cut-off character can only be judged once the input ends, so either call may refuse;
    // finish is not called after a refused feed.
    EXPECT_FALSE(fed && c.finish()) << testing::PrintToString(bad);
  }
}

class ChunkFiles : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = tmp / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

TEST_F(ChunkFiles, RefusalsAndTexts) {
  using Kind = FileRefusal::Kind;
  EXPECT_EQ(chunk_file(tmp / "missing").error().kind, Kind::unreadable);
  EXPECT_EQ(chunk_file(tmp.path()).error().detail, "Is a directory");
  EXPECT_EQ(chunk_file(write("latin1.txt", "caf\xE9")).error().kind, Kind::not_utf8);
  EXPECT_EQ(chunk_file(write("utf16.txt", std::string("\xFF\xFEh\0i\0", 6))).error().kind, Kind::not_utf8);
  auto big = write("big.txt", std::string(2000, 'x'));
  // The limit is inclusive: 2000 bytes are refused at 1999 and accepted at 2000, where chunks
  // start at 0, 450, 900, 1350 and 1800.
  EXPECT_EQ(chunk_file(big, 1999).error().kind, Kind::too_large);
  EXPECT_EQ(chunk_file(big, 2000)->size(), 5u);
  EXPECT_THAT(*chunk_file(write("empty.txt", "")), ::testing::IsEmpty());
  std::string text = text_of(3000);
  EXPECT_EQ(*chunk_file(write("mixed.txt", text)), chunk_text(text));
}

TEST_F(ChunkFiles, IngestCommandsWriteTheirMetadataExactly) {
  auto r = plugin_kb_ingest_text(text_of(951), "memory", "note");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  std::set<std::string> ids;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (std::size_t i = 0; i < 3; ++i) {
    const OrderedJson& c = (*r)[i];
    EXPECT_EQ(std::vector<std::string>({"id", "content", "metadata"}),
              [&] { std::vector<std::string> keys; for (auto& [k, v] : c.items()) keys.push_back(k); return keys; }());
    // The metadata is a string holding JSON, not a nested object, so its key order and spacing
    // count as well. Doubled braces are fmt's escape for single ones.
    EXPECT_EQ(c["metadata"], fmt::format(R"({{"chunk_index":{},"filename":"note","source":"memory"}})", i));
    EXPECT_EQ(c["content"], chunk_text(text_of(951))[i]);
    EXPECT_TRUE(std::regex_match(c["id"].get<std::string>(), uuid)) << c["id"];
    ids.insert(c["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(*plugin_kb_ingest_text("", "memory", "note"), OrderedJson::array());

  // Backslashes and quotes are ordinary characters in a POSIX file name, so this is one file; they
  // must come out escaped in the metadata.
  fs::path file = write(R"(C:\docs\a "b".md)", "\xEF\xBB\xBF# title");
  auto f = plugin_kb_ingest_file(file.string());
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0]["content"], "\xEF\xBB\xBF# title");
  // The folder is inserted unescaped, so the temporary path must not contain characters that JSON
  // escapes.
  EXPECT_EQ((*f)[0]["metadata"], R"({"chunk_index":0,"filename":"C:\\docs\\a \"b\".md","source":")" +
                                     file.parent_path().string() + R"(/C:\\docs\\a \"b\".md"})");

  EXPECT_EQ(plugin_kb_ingest_file((tmp / "none").string()).error(), "无法读取文件: No such file or directory");
  EXPECT_EQ(plugin_kb_ingest_file(tmp.path().string()).error(), "无法读取文件: Is a directory");
  // The explicit length keeps the NUL inside the path, which must be refused rather than cut to
  // "a".
  EXPECT_EQ(plugin_kb_ingest_file(std::string("a\0b", 3)).error(), "无法读取文件: Invalid argument");
  EXPECT_EQ(plugin_kb_ingest_file(write("l1.txt", "caf\xE9").string()).error(),
            "文件不是有效的 UTF-8 文本 (目前暂不支持直接索引二进制文件如 Excel/PDF，请先转换为文本)");
  EXPECT_TRUE(plugin_kb_ingest_file(write("big.txt", "0123456789").string(), 9).error().starts_with("无法读取文件: "));
}

TEST(Chunking, FileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.md", "b.md"}, {"/a/b/", "b"}, {"/a/./", "a"}, {"/a/..", ""}, {"/", ""},
      {"", ""},            {"a", "a"},     {"rel/x.txt", "x.txt"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_name_of(path), name) << path;
  // A byte that is not UTF-8 becomes U+FFFD, so the name can still be stored as text.
  EXPECT_EQ(file_name_of("/d/\xFFx"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace orbitane::kb
