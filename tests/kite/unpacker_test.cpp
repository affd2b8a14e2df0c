// Unpacking: V1 files, damaged packages, unsafe entry names, the width check, and knowledge data
// that is installed whole into a new session folder, never over an existing one.
#include <atomic>
#include <chrono>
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
  Result<std::string> unpack(const fs::path& p) { return unpack_package(p); }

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
  // The resources unpacked before the check go with the failed unpack.
  EXPECT_TRUE(unpack_folders().empty());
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

// A vector folder that is a file is announced like any other and its failure reported; the unpack
// still answers.
TEST_F(Unpacker, AVectorFolderThatIsAFileIsTriedAndItsFailureReported) {
  orbitane::test::StdoutCapture out;
  auto r = unpack(package({{"manifest.json", R"({"manifest":{"id":"kb_flat"}})"}, {"kb_data/data", "not a folder"}}));
  ASSERT_TRUE(r) << r.error();
  const fs::path data = data_root() / "kb" / "kb_flat" / "data";
  EXPECT_TRUE(fs::is_regular_file(data));
  EXPECT_EQ(out.count(fmt::format("[Unpacker] 正在连接项目向量数据库: project_id=\"kb_flat\", dir=\"{}\"", data.string())),
            1u);
  EXPECT_EQ(out.count("[Unpacker] ⚠️ 向量数据库预初始化失败（非致命）: "), 1u);
  EXPECT_FALSE(kb_.vector_store->has_connection("kb_flat"));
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

// A few bytes of Deflate can stand for gigabytes: an unpack stops at its budget of bytes and
// entries (the stated sizes first, then the bytes as they come), and its folder goes with it.
TEST_F(Unpacker, AnUnpackStopsAtItsBudgetAndLeavesNothing) {
  settings_.unpack_limits = {.max_bytes = 1 << 20, .max_entries = 20};
  const std::string big(2 << 20, 'z');  // 2 MiB of one byte: a few KiB packed
  std::vector<RawEntry> many{{"manifest.json", kManifest}};
  for (int i = 0; i < 25; ++i) many.push_back({"assets/" + std::to_string(i) + ".txt", "x"});
  const std::string db = database_bytes(root_ / "scratch.db");
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    const char* error;
  } cases[] = {
      {"stated as large", {{"manifest.json", kManifest}, {"assets/big.bin", big}}, "the archive unpacks to more than 1048576 bytes"},
      {"stated small, inflating to more", {{"manifest.json", kManifest}, {.name = "assets/big.bin", .data = big, .stated_size = 100}},
       "CRC error"},
      {"many entries", many, "the archive holds more than 20 entries"},
      {"page, assets and knowledge data together",
       {{"manifest.json", R"({"manifest":{"id":"kb_budget"}})"},
        {"assets/a.bin", std::string(600 << 10, 'a')},
        {"kb_data/knowledgebase.db", db},
        {"kb_data/more.bin", std::string(600 << 10, 'b')}},
       "the archive unpacks to more than 1048576 bytes"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = unpack(package(c.entries, "budget" + std::to_string(i) + ".kite"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(unpack_folders().empty()) << c.what;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      if (e.is_regular_file()) {
        EXPECT_LT(e.file_size(), 1u << 20) << c.what << ": " << e.path();
      }
    }
  }
  EXPECT_FALSE(fs::exists(data_root() / "kb" / "kb_budget"));
  EXPECT_TRUE(fs::is_empty(data_root() / "kb")) << "no staging folder left";
  // Within the budget the same package unpacks.
  settings_.unpack_limits = {};
  EXPECT_TRUE(unpack(package(cases[0].entries, "fits.kite")));
  EXPECT_EQ(PackageSettings{}.unpack_limits.max_bytes, 2ull << 30);
}

// Unpack folders stay while this process runs and go with it; those left by a process that was
// killed (no live holder) go at the next unpack or start, those another live process holds stay.
TEST_F(Unpacker, UnpackFoldersGoWhenTheProcessEndsOrWasKilled) {
  const fs::path p = package({{"manifest.json", kManifest}, {"index.html", "<html/>"}});
  auto first = unpack(p);
  ASSERT_TRUE(first);
  // A folder a killed process left (nothing holds it), with a file inside, and the beginning of
  // one it was making.
  const fs::path stale = temp() / "orbitane_unpack_00000000-0000-4000-8000-000000000000";
  spit(stale / "index.html", "old");
  spit(temp() / "orbitane_pack_11111111-0000-4000-8000-000000000000" / "1", "snapshot");
  fs::create_directories(temp() / ".new-orbitane_unpack_22222222-0000-4000-8000-000000000000");
  fs::last_write_time(temp() / ".new-orbitane_unpack_22222222-0000-4000-8000-000000000000",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // A folder another live process holds.
  auto held = WorkFolder::make(temp(), kUnpackPrefix);
  ASSERT_TRUE(held);
  spit(held->path() / "index.html", "in use");
  // Not ours to touch: another prefix.
  fs::create_directories(temp() / "other_unpack_x");

  auto second = unpack(p);
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(temp() / ".new-orbitane_unpack_22222222-0000-4000-8000-000000000000"));
  EXPECT_EQ(slurp(held->path() / "index.html"), "in use");
  EXPECT_EQ(slurp(*first), "<html/>");
  EXPECT_EQ(unpacked_.size(), 2u);
  remove_stale_package_folders(temp());
  EXPECT_FALSE(fs::exists(temp() / "orbitane_pack_11111111-0000-4000-8000-000000000000"));
  EXPECT_TRUE(fs::exists(temp() / "other_unpack_x"));
  EXPECT_EQ(unpack_folders().size(), 3u);
  {
    UnpackFolders gone;
    auto r = unpack_kite_package(places(), settings_, gone, kb_, Caller::application(), p.string(), data_root().string());
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(*r));
  }
  EXPECT_EQ(unpack_folders().size(), 3u) << "the folders of a process go when it ends";
}

// A mini-app window may unpack only the package it runs, and only into the default data root.
TEST_F(Unpacker, AMiniAppWindowUnpacksOnlyItsOwnPackage) {
  // No project: nothing reaches the default data root.
  const std::string manifest = R"({"appName":"x"})";
  const fs::path own = package({{"manifest.json", manifest}, {"index.html", "own"}}, "own.kite");
  const fs::path other = package({{"manifest.json", manifest}, {"index.html", "other"}}, "other.kite");
  AppletWindows windows;
  windows.opened("applet-1", {own, temp()});
  const Caller applet = Caller::of(windows, "applet-1");
  auto root = unpack_package(own, applet, data_root().string());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "拒绝访问: 此小程序不能指定数据根目录: " + data_root().string());
  EXPECT_TRUE(unpack_package(other, applet, std::nullopt, true).error().starts_with("拒绝访问: 路径不在此小程序的应用目录内"));
  EXPECT_EQ(unpack_package(own, Caller::of(windows, "applet-2"), std::nullopt, true).error(),
            "拒绝访问: 此小程序窗口没有登记打开的应用");
  EXPECT_TRUE(unpack_folders().empty());
  auto ok = unpack_package(own, applet, std::nullopt, true);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(slurp(*ok), "own");
  // The application's own windows choose freely.
  EXPECT_TRUE(unpack_package(other, Caller::application(), data_root().string()));
}

}  // namespace
}  // namespace orbitane::kite::test
