// Unpacking: V1 files, damaged packages, unsafe entry names, the width check, and knowledge data
// that is installed whole into a new session folder, never over an existing one.
#include <atomic>
#include <set>
#include <thread>

#include "core/session_paths.hpp"
#include "core/sqlite.hpp"
#include "kite/packages.hpp"
#include "kite_fixture.hpp"
#include "raw_zip.hpp"
#include "support/stdout_capture.hpp"

namespace orbitane::kite::test {
namespace {

const std::string kManifest = R"({"appName":"Demo","manifest":{"kbProjectId":42,"project_id":"kb_notes"}})";

class Unpacker : public KiteTest {
 protected:
  fs::path package(const std::vector<RawEntry>& entries, const std::string& name = "app.kite") {
    const fs::path p = root_ / name;
    spit(p, make_raw_zip(entries));
    return p;
  }
  Result<std::string> unpack(const fs::path& p) { return unpack_kite_package(places(), kb_, p.string(), data_root().string()); }

  // A database file as the packer puts it into "kb_data/".
  static std::string database_bytes(const fs::path& scratch) {
    {
      auto db = sqlite::Database::open(scratch, {.wal = false});
      EXPECT_TRUE(db->exec("CREATE TABLE chunks(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO chunks(body) VALUES ('x');"));
    }
    return slurp(scratch);
  }
};

TEST_F(Unpacker, AFileThatIsNoZipIsAV1Package) {
  spit(root_ / "old.kite", R"({"appName":"V1"})");
  orbitane::test::StdoutCapture out;
  EXPECT_EQ(unpack(root_ / "old.kite").value(), (root_ / "old.kite").string());
  EXPECT_EQ(out.count("[Unpacker] 文件不是 ZIP，回退到 V1 兼容模式"), 1u);
  EXPECT_TRUE(unpack_folders().empty());
  EXPECT_EQ(unpack(root_ / "missing.kite").error(), "无法打开 .kite 文件: No such file or directory (os error 2)");
}

TEST_F(Unpacker, ADamagedZipIsAnErrorNotAConfiguration) {
  const std::string whole = make_raw_zip({{"manifest.json", kManifest}, {"index.html", "<html/>"}});
  // Truncated (its directory lost), and a directory that does not match its entries.
  spit(root_ / "cut.kite", whole.substr(0, whole.size() / 2));
  std::string bad = whole;
  bad[bad.size() - 6] = static_cast<char>(0x7F);  // the directory's offset
  spit(root_ / "bad.kite", bad);
  for (const char* name : {"cut.kite", "bad.kite"}) {
    auto r = unpack(root_ / name);
    ASSERT_FALSE(r) << name << " answered " << *r;
    EXPECT_TRUE(r.error().starts_with("无法打开 .kite 文件: ")) << r.error();
  }
  EXPECT_TRUE(unpack_folders().empty());
}

// An entry whose bytes are not what the directory says is an error of the unpack, never a shorter
// page reported as unpacked.
TEST_F(Unpacker, AnEntryOfAnotherSizeThanItsDirectorySaysIsAnError) {
  const std::string page = "<html>page</html>";
  const auto longer = static_cast<std::uint32_t>(page.size() + 5);
  std::vector<std::pair<std::string, RawEntry>> cases;
  // LZMA data cut before its header: the decoder gives nothing, whose checksum (0) is the stated one.
  cases.push_back({"lzma cut", {.name = "index.html", .method = 14, .packed = "", .stated_size = 46}});
  for (std::uint16_t method : {0, 8, 12, 93, 95}) {
    cases.push_back({"method " + std::to_string(method) + ", said longer",
                     {.name = "index.html", .data = page, .method = method, .stated_size = longer}});
  }
  cases.push_back({"stored, said shorter", {.name = "index.html", .data = page, .method = 0, .stated_size = 3}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [what, entry] = cases[i];
    auto r = unpack(package({{"manifest.json", kManifest}, entry}, "damaged" + std::to_string(i) + ".kite"));
    ASSERT_FALSE(r) << what << " answered " << *r;
    EXPECT_FALSE(r.error().empty()) << what;
  }
}

TEST_F(Unpacker, PageManifestAndAssetsOfEveryCodec) {
  const fs::path p = package({{"manifest.json", kManifest, 8},
                              {"index.html", "<html>page</html>", 93},
                              {"assets/", "", 0},
                              {"assets/img/a.png", std::string(3000, 'a'), 95},
                              {"assets/b.css", "body{}", 12},
                              {"assets/sub/", "", 0},
                              {"env.json", R"({"embedding_dimension":512})", 0}});
  auto r = unpack(p);
  ASSERT_TRUE(r) << r.error();
  auto folders = unpack_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path u = folders[0];
  EXPECT_EQ(u.filename().string().size(), std::string("orbitane_unpack_").size() + 36);
  EXPECT_EQ(fs::status(u).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(*r, (u / "index.html").string());
  EXPECT_EQ(slurp(u / "manifest.json"), kManifest);
  EXPECT_EQ(slurp(u / "index.html"), "<html>page</html>");
  EXPECT_EQ(slurp(u / "assets" / "img" / "a.png"), std::string(3000, 'a'));
  EXPECT_EQ(slurp(u / "assets" / "b.css"), "body{}");
  EXPECT_TRUE(fs::is_directory(u / "assets" / "sub"));
  EXPECT_FALSE(fs::exists(u / "env.json"));
  // The project (kb_notes, the first string key) had no data: none is installed.
  EXPECT_FALSE(fs::exists(data_root() / "kb" / "kb_notes"));

  // Without a page the answer is the manifest.
  auto m = unpack(package({{"manifest.json", R"({"appName":"x"})"}}, "m.kite"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->ends_with("/manifest.json"));
  EXPECT_EQ(unpack(package({{"index.html", "x"}}, "n.kite")).error(), "压缩包内找不到 manifest.json");
}

TEST_F(Unpacker, UnsafeEntryNamesArePassedOver) {
  const std::string nul("assets/a\0b.txt", 14);
  auto p = package({{"manifest.json", R"({"manifest":{"id":"kb_safe"}})"},
                    {"assets/ok.txt", "ok"},
                    {"assets/../../evil.txt", "x"},
                    {"assets/x/../../../evil2.txt", "x"},
                    {"assets\\..\\..\\evil3.txt", "x"},
                    {"/abs/evil.txt", "x"},
                    {"C:/evil.txt", "x"},
                    {"c:\\evil.txt", "x"},
                    {nul, "x"},
                    {"assets/x/../fine.txt", "fine"},
                    {"kb_data/../x.db", "x"},
                    {"kb_data/../../evil.db", "x"},
                    {"kb_data/a/../b.txt", "b"},
                    {"kb_data/", ""}});
  auto r = unpack(p);
  ASSERT_TRUE(r) << r.error();
  const fs::path u = unpack_folders().at(0);
  std::set<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
    if (e.is_regular_file()) written.insert(e.path().lexically_relative(root_.path()).string());
  }
  EXPECT_EQ(written, (std::set<std::string>{"app.kite", u.lexically_relative(root_.path()).string() + "/manifest.json",
                                            u.lexically_relative(root_.path()).string() + "/assets/ok.txt",
                                            u.lexically_relative(root_.path()).string() + "/assets/fine.txt",
                                            "data/kb/kb_safe/b.txt"}));
}

TEST_F(Unpacker, TheWidthOfThePackageMustMatch) {
  auto env = [&](const std::string& record, const std::string& name) {
    return unpack(package({{"manifest.json", kManifest}, {"assets/a.txt", "a"}, {"env.json", record}}, name));
  };
  EXPECT_EQ(env(R"({"embedding_dimension":768})", "a.kite").error(),
            "AI 环境不匹配！该应用需要 768 维模型，但你当前配置的是 512 维模型。请在设置中切换为兼容模型后重试。");
  // The resources were unpacked before the check.
  EXPECT_EQ(unpack_folders().size(), 1u);
  for (const char* skipped : {R"({"embedding_dimension":768.0})", R"({"embedding_dimension":"768"})", "not json",
                              R"({"embedding_dimension":-1})"}) {
    EXPECT_TRUE(env(skipped, "b.kite")) << skipped;
  }
}

TEST_F(Unpacker, KnowledgeDataGoesIntoANewSessionFolderOnlyWhole) {
  const std::string db = database_bytes(root_ / "scratch.db");
  const std::string manifest = R"({"manifest":{"kbProjectId":"kb_demo"}})";
  // A damaged entry halfway: nothing is installed, no half folder stays.
  auto broken = package({{"manifest.json", manifest},
                         {"kb_data/knowledgebase.db", db},
                         {"kb_data/data/", "", 0},
                         {"kb_data/data/x.bin", "x", 8, 3, 0100644u << 16, true}},
                        "broken.kite");
  auto r = unpack(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CRC error");
  EXPECT_FALSE(fs::exists(data_root() / "kb" / "kb_demo"));
  EXPECT_TRUE(fs::is_empty(data_root() / "kb")) << "no staging folder left";

  // A database that is not sound is refused the same way.
  auto junk = package({{"manifest.json", manifest},
                       {"kb_data/knowledgebase.db", std::string("SQLite format 3\0", 16) + std::string(4080, '\x01')}},
                      "junk.kite");
  r = unpack(junk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("知识库数据已损坏: knowledgebase.db: ")) << r.error();
  EXPECT_FALSE(fs::exists(data_root() / "kb" / "kb_demo"));

  auto good = package({{"manifest.json", manifest},
                       {"kb_data/knowledgebase.db", db},
                       {"kb_data/file/", "", 0},
                       {"kb_data/data/", "", 0}},
                      "good.kite");
  orbitane::test::StdoutCapture out;
  ASSERT_TRUE(unpack(good));
  const fs::path session = data_root() / "kb" / "kb_demo";
  EXPECT_EQ(slurp(session / "knowledgebase.db"), db);
  EXPECT_TRUE(fs::is_directory(session / "file"));
  // The vector table is opened ahead of use.
  EXPECT_TRUE(kb_.vector_store->has_connection("kb_demo"));
  EXPECT_TRUE(kb_.vector_store->get_connection("kb_demo").value()->open_table("knowledge_base"));

  // An existing folder is never touched, complete or not.
  spit(session / "knowledgebase.db", "local data");
  ASSERT_TRUE(unpack(good));
  EXPECT_EQ(slurp(session / "knowledgebase.db"), "local data");
  EXPECT_EQ(out.count("[Unpacker] 本地已存在项目 \"kb_demo\" 的数据，跳过知识库覆盖。"), 1u);
}

TEST_F(Unpacker, AnExistingVectorTableOfAnotherWidthIsKept) {
  const fs::path vectors = data_root() / "kb" / "kb_wide" / "data";
  ASSERT_TRUE(kb_.vector_store->init_project("kb_wide", vectors.string()));
  ASSERT_TRUE(kb_.vector_store->create_table_if_not_exists("kb_wide", 768));
  std::vector<float> v(768, 0.5f);
  ASSERT_TRUE(kb_.vector_store->add_documents("kb_wide", std::vector<std::string>{"1"}, std::vector<std::string>{"t"},
                                              std::vector<std::string>{"{}"}, std::vector<std::vector<float>>{v}, 768));
  ASSERT_TRUE(unpack(package({{"manifest.json", R"({"manifest":{"id":"kb_wide"}})"}})));
  auto hits = kb_.vector_store->vector_search(v, "kb_wide", 5);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 1u) << "the local vectors stay";
}

TEST_F(Unpacker, ConcurrentUnpacksOfOneNewProjectInstallItOnce) {
  const std::string db = database_bytes(root_ / "scratch.db");
  auto p = package({{"manifest.json", R"({"manifest":{"id":"kb_race"}})"},
                    {"kb_data/knowledgebase.db", db},
                    {"kb_data/data/", "", 0}});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (unpack(p)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(slurp(data_root() / "kb" / "kb_race" / "knowledgebase.db"), db);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(data_root() / "kb")) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "no staging folder left";
  EXPECT_EQ(unpack_folders().size(), 8u);
}

}  // namespace
}  // namespace orbitane::kite::test
