// Saving an edited page: the package rewritten with each old entry's method, bytes and mode kept,
// plain pages written with their pictures beside them, and mini-app windows kept to their own app.
#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/zip_archive.hpp"
#include "kite/packages.hpp"
#include "kite/page_updates.hpp"
#include "kite_fixture.hpp"
#include "raw_zip.hpp"

namespace orbitane::kite::test {
namespace {

// Both columns stay as the text zipinfo prints, so the tests compare strings such as "?rw-------"
// and "u093" directly.
struct Listed {
  std::string mode, method;
};

// zipinfo's mode and method column by entry name, and the names in order.
std::pair<std::vector<std::string>, std::map<std::string, Listed>> zipinfo(const fs::path& package) {
  // The map sorts by name, so the order of the entries in the package needs a list of its own.
  std::vector<std::string> order;
  std::map<std::string, Listed> rows;
  // With -T the date and time form one column, which puts the name at index 7. A name with a blank
  // would be cut at it; the packages listed here have none.
  for (const auto& line : lines_of(run("zipinfo -T '" + package.string() + "' 2>&1"))) {
    std::istringstream in(line);
    std::vector<std::string> cols;
    for (std::string c; in >> c;) cols.push_back(c);
    // Heading, total and error lines have no host system in the third column and are dropped here.
    // The size is tested first, so cols[2] is not read from a shorter line.
    if (cols.size() < 8 || (cols[2] != "unx" && cols[2] != "fat")) continue;
    order.push_back(cols[7]);
    rows[cols[7]] = {cols[0], cols[5]};
  }
  return {order, rows};
}

std::map<std::string, std::string> contents(const fs::path& package) {
  std::map<std::string, std::string> out;
  // The project's own reader is used because the packages mix bzip2, xz, Zstandard and Deflate
  // entries. If opening fails, the expectation is recorded, the loop is skipped and the map stays
  // empty.
  auto a = zip::Archive::open_file(package);
  EXPECT_TRUE(a) << a.error().text;
  for (std::uint64_t i = 0; a && i < a->size(); ++i) {
    auto r = a->read(i, 1 << 26);
    EXPECT_TRUE(r) << r.error();
    // A failed read leaves "?" in the map, so the remaining entries are still read and compared.
    // Of two entries with one name, the later would win.
    out[a->entry(i)->name] = r.value_or("?");
  }
  return out;
}

class PageUpdates : public KiteTest {
 protected:
  // A package as another tool may have written it: bzip2, xz and Zstandard entries, one made on
  // MS-DOS, knowledge data.
  fs::path fixture() {
    const fs::path p = root_ / "app.kite";
    // The values are name, data, method, system and attributes. A Unix entry has its mode in the
    // upper 16 bits of the attributes (040755 is a folder with 0755); an MS-DOS entry has flags in
    // the low byte, 0x01 for read-only and 0x10 for a folder. The page and assets/logo.png are the
    // two entries that the update test replaces.
    spit(p, make_raw_zip({{"manifest.json", R"({"manifest":{"id":"kb_x"}})", 12},
                          {"index.html", "<html>old</html>", 93},
                          {"assets/", "", 0, 3, 040755u << 16},
                          {"assets/logo.png", "old logo", 95},
                          {"assets/keep.png", "kept picture", 0, 0, 0x01},
                          {"env.json", R"({"embedding_dimension":512})", 93, 3, 0100600u << 16},
                          {"kb_data/knowledgebase.db", std::string(40000, 'd') + "tail", 95},
                          {"kb_data/data/", "", 0, 0, 0x10},
                          {"kb_data/data/v.bin", std::string(5000, '\x07'), 12}}));
    return p;
  }
};

TEST_F(PageUpdates, OldEntriesKeepTheirMethodBytesAndModes) {
  const fs::path p = fixture();
  // Read before the update, which rewrites the package under the same path.
  const auto before = contents(p);
  // The file on disk is "new logo.png" while the picture is passed as "logo.png": the entry takes
  // its name from the pair, not from the path.
  spit(root_ / "new logo.png", "new logo bytes");
  spit(root_ / "extra.png", "extra");
  auto answer = update_kite_app_content(Caller::application(), p.string(), "<html>new</html>",
                                        {{"logo.png", (root_ / "new logo.png").string()}, {"extra.png", (root_ / "extra.png").string()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "应用更新成功");

  auto [order, rows] = zipinfo(p);
  // Entries that are kept come first, in their old order. The replaced page and logo lose their
  // old places and follow at the end, the page before the pictures and the pictures in the order
  // given.
  EXPECT_EQ(order, (std::vector<std::string>{"manifest.json", "assets/", "assets/keep.png", "env.json",
                                             "kb_data/knowledgebase.db", "kb_data/data/", "kb_data/data/v.bin",
                                             "index.html", "assets/logo.png", "assets/extra.png"}));
  EXPECT_EQ(rows["manifest.json"].method, "bzp2");
  // zipinfo has no name for methods 93 and 95 and prints them as numbers, "u093" and "u095".
  EXPECT_EQ(rows["env.json"].method, "u093");
  EXPECT_EQ(rows["kb_data/knowledgebase.db"].method, "u095");
  EXPECT_EQ(rows["kb_data/data/v.bin"].method, "bzp2");
  EXPECT_EQ(rows["assets/keep.png"].method, "stor");
  // New content is written with Deflate whatever the old entry used: the old page was Zstandard
  // and the old logo xz.
  EXPECT_EQ(rows["index.html"].method, "defN");
  EXPECT_EQ(rows["assets/logo.png"].method, "defN");
  // Nine permission bits pass, no type bits (a folder keeps only its trailing "/"); MS-DOS entries get 0664 or
  // 0775, a read-only one without write bits.
  EXPECT_EQ(rows["env.json"].mode, "?rw-------");
  EXPECT_EQ(rows["manifest.json"].mode, "?rw-r--r--");
  EXPECT_EQ(rows["assets/"].mode, "?rwxr-xr-x");
  // Stored with the MS-DOS read-only flag: 0664 without its three write bits is 0444.
  EXPECT_EQ(rows["assets/keep.png"].mode, "?r--r--r--");
  EXPECT_EQ(rows["kb_data/data/"].mode, "?rwxrwxr-x");
  // The new page is written with 0755; it does not take over the 0644 of the entry it replaces.
  EXPECT_EQ(rows["index.html"].mode, "?rwxr-xr-x");

  auto after = contents(p);
  // The folder entry reads as empty content and would compare equal even if it were gone; the
  // order check above is what proves that it is still there.
  for (const char* kept : {"manifest.json", "env.json", "kb_data/knowledgebase.db", "kb_data/data/", "kb_data/data/v.bin",
                           "assets/keep.png"}) {
    EXPECT_EQ(after[kept], before.at(kept)) << kept;
  }
  EXPECT_EQ(after["index.html"], "<html>new</html>");
  EXPECT_EQ(after["assets/logo.png"], "new logo bytes");
  EXPECT_EQ(after["assets/extra.png"], "extra");
  // A second opinion from an independent reader, limited to the two bzip2 entries. The comparison
  // covers the first nine characters of its message, so the wording after "No errors" does not
  // matter.
  EXPECT_EQ(run("unzip -tq '" + p.string() + "' 'kb_data/data/v.bin' manifest.json 2>&1").substr(0, 9), "No errors");
  // A default-made iterator is the end iterator, so the two are equal when the folder is empty.
  EXPECT_EQ(fs::directory_iterator(temp()), fs::directory_iterator()) << "no work folder left";
  // A leftover is recognised by the package's name with something added, such as "app.kite" plus a
  // suffix. The pictures placed here by the test have other names and pass.
  for (const auto& e : fs::directory_iterator(root_.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "app.kite" || !name.starts_with("app.kite")) << "a temporary file left beside: " << name;
  }
}

TEST_F(PageUpdates, FailuresLeaveThePackageAsItWas) {
  const fs::path p = fixture();
  // The raw bytes are kept, not the unpacked contents, so even a rewrite that preserved every
  // entry would show up in the comparison below.
  const std::string old = slurp(p);
  spit(root_ / "a.png", "a");
  // Both pictures would become assets/a.png. The second one is refused, at a point where the first
  // was already accepted, and the package must still be untouched.
  auto twice = update_kite_app_content(Caller::application(), p.string(), "x",
                                       {{"a.png", (root_ / "a.png").string()}, {"a.png", (root_ / "a.png").string()}});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("添加资源文件 assets/a.png 失败: ")) << twice.error();
  // This file was not created, so the failure comes from opening the picture and the message
  // carries its full path.
  auto gone = update_kite_app_content(Caller::application(), p.string(), "x", {{"b.png", (root_ / "b.png").string()}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("打开新资源文件 " + (root_ / "b.png").string() + " 失败: ")) << gone.error();
  EXPECT_EQ(slurp(p), old);

  EXPECT_EQ(update_kite_app_content(Caller::application(), (root_ / "none.kite").string(), "x", {}).error(),
            "目标 .kite 文件不存在");
  // Plain JSON under the .kite name: it exists but is no ZIP archive, so the update reports the
  // parse failure and leaves the file as it is.
  spit(root_ / "v1.kite", R"({"appName":"v1"})");
  auto v1 = update_kite_app_content(Caller::application(), (root_ / "v1.kite").string(), "x", {});
  ASSERT_FALSE(v1);
  EXPECT_TRUE(v1.error().starts_with("解析原 .kite ZIP 失败: ")) << v1.error();
  EXPECT_EQ(slurp(root_ / "v1.kite"), R"({"appName":"v1"})");

}

TEST_F(PageUpdates, APlainPageAndItsPictures) {
  const fs::path page = root_ / "site" / "page.html";
  spit(page, "old");
  EXPECT_EQ(write_applet_html(Caller::application(), page.string(), "new", {}).value(), "写入成功");
  EXPECT_EQ(slurp(page), "new");
  // Without pictures no assets folder is made; the next call makes it when it has one to place.
  EXPECT_FALSE(fs::exists(root_ / "site" / "assets"));

  spit(root_ / "pick" / "p.png", "picture");
  EXPECT_EQ(write_applet_html(Caller::application(), page.string(), "with", {{"p.png", (root_ / "pick" / "p.png").string()}})
                .value(),
            "写入成功");
  EXPECT_EQ(slurp(root_ / "site" / "assets" / "p.png"), "picture");

  // Parent steps, both kinds of separator, the dot names, an empty name and a drive prefix. The
  // picture itself exists, so the refusal can come from its name alone.
  for (const char* bad : {"../x.png", "a/b.png", "a\\b.png", "..", ".", "", "C:x.png"}) {
    auto r = write_applet_html(Caller::application(), page.string(), std::string("page ") + bad,
                               {{bad, (root_ / "pick" / "p.png").string()}});
    ASSERT_FALSE(r) << bad;
    // The page text differs in each round, so a match proves that this very call wrote it before
    // it refused the picture.
    EXPECT_EQ(slurp(page), std::string("page ") + bad) << "the page is written first";
  }
  // Where "../x.png" would have landed, seen from site/assets.
  EXPECT_FALSE(fs::exists(root_ / "site" / "x.png"));
  auto missing = write_applet_html(Caller::application(), page.string(), "m", {{"q.png", (root_ / "q.png").string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("拷贝新资源文件 q.png 到 assets 目录失败: ")) << missing.error();
  // Missing parent folders of the page are not created, unlike the assets folder.
  EXPECT_TRUE(write_applet_html(Caller::application(), (root_ / "no such" / "dir" / "p.html").string(), "x", {})
                  .error()
                  .starts_with("写入 HTML 文件失败: "));
}

TEST_F(PageUpdates, AMiniAppWindowIsKeptToItsOwnApp) {
  // The window runs app.kite, unpacked to its own folder.
  const fs::path p = fixture();
  // The returned path is the unpacked page; its parent is the folder that the window may work in.
  auto page = unpack_package(p);
  ASSERT_TRUE(page) << page.error();
  const fs::path folder = fs::path(*page).parent_path();
  AppletWindows windows;
  // Ties the window label to its package and folder. A caller made for "applet-1" is judged by
  // this record; "applet-2" gets none and is refused below.
  windows.opened("applet-1", {p, folder});
  const Caller applet = Caller::of(windows, "applet-1");
  spit(folder / "assets" / "placed.png", "placed by the editor");
  spit(root_ / "secret.txt", "secret");

  // The permitted case comes first, so the refusals below cannot be explained by a window that may
  // do nothing. Page and picture both lie in its folder, and the picture is already at its
  // destination.
  EXPECT_TRUE(write_applet_html(applet, *page, "edited", {{"placed.png", (folder / "assets" / "placed.png").string()}}));
  EXPECT_EQ(slurp(*page), "edited");
  struct Refused {
    const char* what;
    Result<std::string> result;
  };
  const fs::path outside = root_ / "elsewhere.html";
  // The whole vector is built before the loop starts, so all nine calls have run by the first
  // check. The file checks after the loop therefore cover their combined effect.
  for (auto& r : std::vector<Refused>{
           {"a page outside", write_applet_html(applet, outside.string(), "x", {})},
           {"out through ..", write_applet_html(applet, (folder / ".." / "x.html").string(), "x", {})},
           {"a picture from outside",
            write_applet_html(applet, *page, "x", {{"s.png", (root_ / "secret.txt").string()}})},
           {"another package", update_kite_app_content(applet, (root_ / "other.kite").string(), "x", {})},
           {"a foreign picture into its package",
            update_kite_app_content(applet, p.string(), "x", {{"s.png", (root_ / "secret.txt").string()}})},
           {"a foreign folder as assets",
            create_desktop_kite_app(places(), kb_, applet, {"{}", std::nullopt, "n", std::nullopt, std::nullopt, root_.path().string()})},
           {"another project's data",
            create_desktop_kite_app(places(), kb_, applet, {"{}", std::nullopt, "n", "kb_other", std::nullopt, std::nullopt})},
           {"its own project from a data root it names",
            create_desktop_kite_app(places(), kb_, applet, {"{}", std::nullopt, "n", "kb_x", data_root().string(), std::nullopt})},
           {"a window without a record", write_applet_html(Caller::of(windows, "applet-2"), *page, "x", {})},
       }) {
    ASSERT_FALSE(r.result) << r.what;
    EXPECT_TRUE(r.result.error().starts_with("拒绝访问")) << r.what << ": " << r.result.error();
  }
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(root_ / "x.html"));
  // One refused call named this page together with a foreign picture. The page still reads
  // "edited", so access is decided before writing, whereas a bad picture name is found after the
  // page is written.
  EXPECT_EQ(slurp(*page), "edited");

  // Its own package, with a picture from its folder; and its own project.
  EXPECT_TRUE(update_kite_app_content(applet, p.string(), "saved", {{"placed.png", (folder / "assets" / "placed.png").string()}}));
  EXPECT_EQ(contents(p)["assets/placed.png"], "placed by the editor");
  // "kb_x" is the id in the manifest of the fixture package. The refused call with the same id
  // differed in naming a data root; here that field is left out.
  EXPECT_TRUE(create_desktop_kite_app(places(), kb_, applet, {"{}", std::nullopt, "mine", "kb_x", std::nullopt, std::nullopt}));
  // Windows of the application itself are not confined.
  EXPECT_TRUE(write_applet_html(Caller::of(windows, "main"), outside.string(), "x", {}));
}

// Killed at any moment while it saves, the package is the old one or the new one, whole.
TEST_F(PageUpdates, AKillDuringASaveLeavesAWholePackage) {
  const fs::path p = fixture();
  // 3 MiB of varied bytes. A run of zeros would shrink to almost nothing and make a save too short
  // to be interrupted midway.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  spit(root_ / "big.png", big);
  // The rounds share one package, so each starts from whatever the last kill left behind.
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves without end and leaves this loop only by being killed, so it does not go
      // on to run the rest of the test. The two calls cover both ways to write a package: updating
      // one and creating one.
      for (int i = 0;; ++i) {
        (void)update_kite_app_content(Caller::application(), p.string(), "<html>" + std::to_string(i) + "</html>",
                                      {{"big.png", (root_ / "big.png").string()}});
        (void)create_desktop_kite_app(places(), kb_, Caller::application(),
                                      {"{}", "<html>" + std::to_string(i) + "</html>", "packed", std::nullopt, std::nullopt,
                                       root_.path().string()});
      }
    }
    // The kill comes after 20, 57, 94, 131, 168 and 205 ms, so that it meets different stages of a
    // save.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    ::kill(child, SIGKILL);
    // Waiting makes sure that the child is gone before its files are read, and leaves no zombie
    // process.
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const fs::path& package : {p, desktop() / "packed.kite"}) {
      if (!fs::exists(package)) continue;  // not written yet
      auto a = zip::Archive::open_file(package);
      ASSERT_TRUE(a) << package << ": " << a.error().text;
      auto page = a->find("index.html");
      ASSERT_TRUE(page) << package;
      // The fixture's page and the pages written by the child begin with "<html>", so the check
      // holds for an old and a new package alike.
      EXPECT_TRUE(a->read(*page, 1 << 20).value_or("").starts_with("<html>")) << package;
    }
    // A kept entry must also survive being copied from package to package through many saves.
    EXPECT_EQ(contents(p)["kb_data/data/v.bin"], std::string(5000, '\x07'));
  }
}

}  // namespace
}  // namespace orbitane::kite::test
