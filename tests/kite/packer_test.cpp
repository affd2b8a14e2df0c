// The packer's output read by an independent reader (zipinfo, unzip) and by our own.
#include <algorithm>
#include <atomic>
#include <set>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/session_paths.hpp"
#include "core/sqlite.hpp"
#include "core/unique_fd.hpp"
#include "core/zip_archive.hpp"
#include "kite/packages.hpp"
#include "kite_fixture.hpp"

namespace orbitane::kite::test {
namespace {

// zipinfo's lines for the entries: permissions, version, system, size, type, method, time, name.
// -T gives the time as one column, yyyymmdd.hhmmss.
std::vector<std::vector<std::string>> zipinfo(const fs::path& package) {
  std::vector<std::vector<std::string>> rows;
  // Error text is folded into the output, where the column test below drops it; a failed run thus
  // gives no rows. The path stands in single quotes, so it must not contain one.
  for (const auto& line : lines_of(run("zipinfo -T '" + package.string() + "' 2>&1"))) {
    std::istringstream in(line);
    std::vector<std::string> cols;
    for (std::string c; in >> c;) cols.push_back(c);
    // Keeps the entry lines only: the header and the summary do not have a system name in the
    // third column. The tests use column 0 for permissions, 2 for the system, 5 for the method and
    // 6 for the time.
    if (cols.size() >= 8 && (cols[2] == "unx" || cols[2] == "fat")) rows.push_back(cols);
  }
  return rows;
}

// Takes the last column, so it gives whole names only for entries without spaces in them.
std::vector<std::string> names(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.back());
  return out;
}

class Packer : public KiteTest {
 protected:
  // A knowledge base's session folder: its database (in WAL mode, a connection still open), the
  // vector folder, the user's files and a note.
  fs::path make_session(const std::string& id) {
    auto dir = paths::session_dir(data_root(), id, true);
    EXPECT_TRUE(dir);
    fs::create_directories(*dir / "file" / "sub");
    spit(*dir / "file" / "report.pdf", "%PDF user file");
    spit(*dir / "file" / "sub" / "x.txt", "user file");
    spit(*dir / "notes.txt", "kept");
    auto db = sqlite::Database::open(*dir / std::string(paths::session_db_name(id)));
    EXPECT_TRUE(db);
    EXPECT_TRUE(db->exec("CREATE TABLE chunks(id INTEGER PRIMARY KEY, body TEXT);"));
    // The live export test starts its own count from these 50 rows.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(db->exec("INSERT INTO chunks(body) VALUES ('chunk text');"));
    // Kept in the fixture so that the connection outlives this call and the export meets a
    // database in use. The vector database below is closed on return.
    db_.emplace(std::move(*db));
    fs::create_directories(*dir / "data");
    auto vectors = sqlite::Database::open(*dir / "data" / "vectors.db");
    EXPECT_TRUE(vectors);
    EXPECT_TRUE(vectors->exec("CREATE TABLE v(x BLOB); INSERT INTO v VALUES (x'00');"));
    return *dir;
  }

  // Leaves assets and project unset, so the package holds just the manifest and the page until a
  // test adds more.
  PackRequest request(std::string name) {
    PackRequest r;
    r.config_json = R"({"appName": "Demo"})";
    r.html_content = "<html>page</html>";
    r.app_name = std::move(name);
    r.custom_root = data_root().string();
    return r;
  }

  std::optional<sqlite::Database> db_;
};

TEST_F(Packer, EntriesInOrderWithOneTimeTheModesAndNoUserFiles) {
  make_session("kb_books");
  const fs::path assets = root_ / "assets";
  spit(assets / "img" / "logo.png", "png bytes");
  fs::create_symlink("/etc/passwd", assets / "link.txt");  // never followed
  // The slash, the colon and the question mark cannot stay in the file name; each becomes an
  // underscore, giving a_b_c_.kite.
  PackRequest r = request("a/b:c?");
  r.assets_dir = assets.string();
  r.project_id = "kb_books";

  // The DOS fields hold UTC whatever the zone.
  const char* old_tz = std::getenv("TZ");
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  const std::time_t before = std::time(nullptr);
  auto answer = create_desktop_kite_app(places(), kb_, Caller::application(), r);
  // The zone is put back before the first check, so a failing ASSERT cannot leave later tests in
  // the wrong one.
  old_tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(answer) << answer.error();
  const fs::path package = desktop() / "a_b_c_.kite";
  EXPECT_EQ(*answer, "独立应用已创建: " + package.string());

  auto rows = zipinfo(package);
  // The fixed entries first; the session folder's in the order the file system lists them, each
  // folder before what it holds.
  auto listed = names(rows);
  // The next check takes the first five names by iterator, so there must be at least five.
  ASSERT_GE(listed.size(), 5u) << run("zipinfo '" + package.string() + "'");
  EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + 5),
            (std::vector<std::string>{"manifest.json", "index.html", "assets/", "assets/img/logo.png", "env.json"}));
  std::vector<std::string> data(listed.begin() + 5, listed.end());
  // Gives the position in the listing, or the size of the list when the name is missing.
  auto at = [&](const std::string& n) { return std::find(data.begin(), data.end(), n) - data.begin(); };
  // Compared as a set, since the order within the session folder is not fixed. The folders file/
  // and file/sub/ are there, but the user's files in them are not, and neither are the side files
  // of the open database.
  EXPECT_EQ(std::set<std::string>(data.begin(), data.end()),
            (std::set<std::string>{"kb_data/file/", "kb_data/file/sub/", "kb_data/knowledgebase.db", "kb_data/data/",
                                   "kb_data/data/vectors.db", "kb_data/notes.txt"}));
  EXPECT_LT(at("kb_data/file/"), at("kb_data/file/sub/"));
  EXPECT_LT(at("kb_data/data/"), at("kb_data/data/vectors.db"));
  struct tm utc {};
  gmtime_r(&before, &utc);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &utc);
  for (const auto& row : rows) {
    const bool dir = row.back().ends_with("/");
    // Folders carry their type in the stored mode. For files only the permission bits are set, and
    // zipinfo prints a question mark in place of the type.
    EXPECT_EQ(row[0], dir ? "drwxr-xr-x" : "?rwxr-xr-x") << row.back();
    EXPECT_EQ(row[2], "unx");
    EXPECT_EQ(row[5], dir ? "stor" : "defN") << row.back();
    EXPECT_EQ(row[6], rows[0][6]) << "one time for every entry";
  }
  EXPECT_EQ(rows[0][6].substr(0, 8), day);
  // In yyyymmdd.hhmmss the dot is at index 8, so the hour starts at 9.
  const int hour = std::stoi(rows[0][6].substr(9, 2));
  // The export may run past the full hour after the clock was read, so a start at 10:59 may be
  // stamped 11. Local time in the zone set above would be 8 hours off and fail.
  EXPECT_TRUE(hour == utc.tm_hour || hour == (utc.tm_hour + 1) % 24) << rows[0][6];

  auto archive = zip::Archive::open_file(package);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->read(*archive->find("env.json"), 100).value(), R"({"embedding_dimension":512})");
  EXPECT_EQ(archive->read(*archive->find("manifest.json"), 100).value(), r.config_json);
  // unzip -t unpacks each entry and checks its checksum. Only the first nine characters are
  // compared, because the rest of the message names the archive.
  EXPECT_EQ(run("unzip -tq '" + package.string() + "'").substr(0, 9), "No errors");

  // A second export under the same name replaces the first.
  r.html_content.reset();
  r.assets_dir.reset();
  r.project_id.reset();
  ASSERT_TRUE(create_desktop_kite_app(places(), kb_, Caller::application(), r));
  // Had the new package been added to the old one, the earlier entries would still be listed here.
  EXPECT_EQ(names(zipinfo(package)), std::vector<std::string>{"manifest.json"});
}

TEST_F(Packer, SessionDatabasesAreConsistentWhileTheyAreWritten) {
  make_session("kb_live");
  db_.reset();
  auto db = sqlite::Database::open(data_root() / "kb" / "kb_live" / "knowledgebase.db");
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  // Rows known to be committed, starting with the 50 from make_session. The writer raises it only
  // after a transaction has succeeded, so it never runs ahead of the database.
  std::atomic<int> written{50};
  // The writer has a connection of its own and writes without pause, so the exports have to copy
  // the database between or during its transactions.
  std::thread writer([&] {
    auto w = sqlite::Database::open(data_root() / "kb" / "kb_live" / "knowledgebase.db");
    while (!stop) {
      if (w->transaction([&]() -> Status {
            for (int i = 0; i < 20; ++i) {
              if (auto s = w->exec("INSERT INTO chunks(body) VALUES ('more text, more text');"); !s) return s;
            }
            return {};
          })) {
        written += 20;
      }
    }
  });
  PackRequest r = request("live");
  r.project_id = "kb_live";
  int packs = 0;
  for (; packs < 5; ++packs) {
    // Read before the export begins: rows committed by now must be in the copy, while later ones
    // may or may not be.
    const int at_least = written;
    auto answer = create_desktop_kite_app(places(), kb_, Caller::application(), r);
    ASSERT_TRUE(answer) << answer.error();
    auto archive = zip::Archive::open_file(desktop() / "live.kite");
    ASSERT_TRUE(archive);
    // The packed database has to be complete by itself. Rows that were still only in the
    // write-ahead log must have been brought into the main file, or the count below would fall
    // short.
    EXPECT_FALSE(archive->find("kb_data/knowledgebase.db-wal"));
    EXPECT_FALSE(archive->find("kb_data/knowledgebase.db-shm"));
    const fs::path copy = root_ / ("copy" + std::to_string(packs) + ".db");
    // The entry is written out as a file of its own, one per round, so that SQLite can open and
    // check it.
    spit(copy, archive->read(*archive->find("kb_data/knowledgebase.db"), 1 << 30).value());
    auto c = sqlite::Database::open(copy, {.access = sqlite::Access::read_only});
    ASSERT_TRUE(c);
    auto check = c->prepare("PRAGMA integrity_check");
    // The first step must deliver a row; for a sound database it is the single word ok.
    ASSERT_TRUE(check && check->step().value());
    EXPECT_EQ(check->column_text(0), "ok");
    auto count = c->prepare("SELECT count(*) FROM chunks");
    ASSERT_TRUE(count && count->step().value());
    EXPECT_GE(count->column_int(0), at_least);
    // The count is 50 plus batches of 20, so 50, 70, 90 and so on. A copy that caught a batch
    // after 7 rows would give 57 and fail.
    EXPECT_EQ(count->column_int(0) % 10, 0) << "whole transactions only";
  }
  // The writer looks at the flag between transactions, so join waits for the current one at most.
  stop = true;
  writer.join();
}

TEST_F(Packer, ProjectFoldersAndWhatIsLeftOut) {
  // Packs under the same name each time, so the listing shows the latest package only. The path is
  // built from the name as given, so it must not contain characters that the export replaces.
  auto list = [&](const PackRequest& r) {
    auto answer = create_desktop_kite_app(places(), kb_, Caller::application(), r);
    EXPECT_TRUE(answer) << answer.error();
    return names(zipinfo(desktop() / (r.app_name + ".kite")));
  };
  PackRequest r = request("p");
  r.html_content.reset();
  r.project_id = "abc";
  // Neither chat/proj-abc nor chat/chat-abc: env.json alone.
  EXPECT_EQ(list(r), (std::vector<std::string>{"manifest.json", "env.json"}));
  spit(data_root() / "chat" / "chat-abc" / "m.txt", "chat");
  // With only chat-abc present, that folder supplies the data.
  EXPECT_EQ(list(r), (std::vector<std::string>{"manifest.json", "env.json", "kb_data/m.txt"}));
  spit(data_root() / "chat" / "proj-abc" / "p.txt", "project");
  // Once proj-abc exists it takes precedence: p.txt is packed and m.txt is gone, so the two
  // folders are not merged.
  EXPECT_EQ(list(r), (std::vector<std::string>{"manifest.json", "env.json", "kb_data/p.txt"}));

  // A file or a missing folder as assets: no entry; an empty folder: "assets/" alone.
  r.project_id.reset();
  r.assets_dir = (root_ / "missing").string();
  EXPECT_EQ(list(r), std::vector<std::string>{"manifest.json"});
  spit(root_ / "afile", "x");
  r.assets_dir = (root_ / "afile").string();
  EXPECT_EQ(list(r), std::vector<std::string>{"manifest.json"});
  fs::create_directories(root_ / "empty");
  r.assets_dir = (root_ / "empty").string();
  EXPECT_EQ(list(r), (std::vector<std::string>{"manifest.json", "assets/"}));

  // Unlike the application name, a project id with a slash is refused and not rewritten.
  r.project_id = "a/b";
  EXPECT_EQ(create_desktop_kite_app(places(), kb_, Caller::application(), r).error(),
            paths::invalid_session_id_text("a/b"));
  Places nowhere = places();
  nowhere.desktop.reset();
  EXPECT_EQ(create_desktop_kite_app(nowhere, kb_, Caller::application(), r).error(), "无法获取桌面路径");

  // A fresh account's desktop folder may not exist yet: the pack makes it.
  r.project_id.reset();
  // The project id had to be cleared first, as "a/b" would still be refused. The assets folder is
  // still the empty one, which is why "assets/" is expected.
  fs::remove_all(desktop());
  EXPECT_EQ(list(r), (std::vector<std::string>{"manifest.json", "assets/"}));
}

TEST_F(Packer, AFailedPackLeavesTheOldPackage) {
  PackRequest r = request("keep");
  ASSERT_TRUE(create_desktop_kite_app(places(), kb_, Caller::application(), r));
  // The whole content is kept, so that a package rewritten in part would be noticed too.
  const std::string old = slurp(desktop() / "keep.kite");
  // A damaged database cannot be copied: the command fails and the old package stands.
  spit(data_root() / "kb" / "kb_bad" / "knowledgebase.db", std::string("SQLite format 3\0", 16) + std::string(5000, 'x'));
  r.project_id = "kb_bad";
  auto answer = create_desktop_kite_app(places(), kb_, Caller::application(), r);
  ASSERT_FALSE(answer);
  // The message has to name the file that could not be copied.
  EXPECT_NE(answer.error().find("knowledgebase.db"), std::string::npos) << answer.error();
  EXPECT_EQ(slurp(desktop() / "keep.kite"), old);
  // Counts whatever regular files are there, hidden ones included, so the single one must be the
  // old package.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(desktop())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "no temporary file left on the desktop";
  EXPECT_TRUE(fs::is_empty(temp())) << "the snapshots are removed";
}

// The staging files on the desktop.
std::vector<std::string> staging_files(const fs::path& desktop) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(desktop)) {
    const std::string n = e.path().filename().string();
    // The dot after "kite" makes the difference: ".ExportMe.kite." with a suffix matches, the
    // finished "ExportMe.kite" does not.
    if (n.find(".kite.") != std::string::npos) out.push_back(n);
  }
  // Directory order is not defined, and the tests compare the result as a list.
  std::sort(out.begin(), out.end());
  return out;
}

// Killed while it writes, an export leaves a hidden staging file, and the next export removes it;
// the staging file of a live export, and hidden files that are not staging files, stay.
TEST_F(Packer, AKilledExportLeavesAHiddenStagingFileTheNextOneRemoves) {
  std::string big(8 << 20, '\0');
  // The bytes vary so that the 8 MiB take real work to compress. A block of zeros would shrink to
  // almost nothing and leave little time to catch the export half way.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  spit(root_ / "assets" / "big.png", big);
  PackRequest r = request("ExportMe");
  r.assets_dir = (root_ / "assets").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child exports again and again until it is killed, so it never returns into the test
    // runner and there is always another export to catch.
    for (;;) (void)create_desktop_kite_app(places(), kb_, Caller::application(), r);
  }
  // Killed once its staging file holds some of the archive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    for (const auto& n : staging_files(desktop())) {
      std::error_code ec;
      // The staging file may vanish between the listing and this call. file_size then returns the
      // largest possible value, which is above 0, so the error code has to be checked as well.
      if (fs::file_size(desktop() / n, ec) > 0 && !ec) writing = true;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the child has been killed and waited for, so a failure here leaves no
  // process running.
  ASSERT_TRUE(writing);
  auto left = staging_files(desktop());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".ExportMe.kite.")) << left[0];

  // A live writer's staging file (held locked), and a hidden file of the user's that only looks like one.
  spit(desktop() / ".Other.kite.abc123", "PK in use");
  // A flock lock belongs to the open file, not to the process. The export opens the file anew, so
  // it finds the lock taken even though the test holds it in the same process.
  UniqueFd held(::open((desktop() / ".Other.kite.abc123").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // The name has the same form as the one above, but the content does not begin with PK.
  spit(desktop() / ".notes.kite.xyz789", "my notes");
  r.assets_dir.reset();
  ASSERT_TRUE(create_desktop_kite_app(places(), kb_, Caller::application(), r));
  // The killed child's file is gone; the locked one and the notes remain.
  EXPECT_EQ(staging_files(desktop()), (std::vector<std::string>{".Other.kite.abc123", ".notes.kite.xyz789"}));
  auto a = zip::Archive::open_file(desktop() / "ExportMe.kite");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_TRUE(a->find("index.html"));
  // Closing the descriptor gives up the lock, so the next export treats that file as abandoned and
  // removes it.
  held.reset();
  ASSERT_TRUE(create_desktop_kite_app(places(), kb_, Caller::application(), r));
  EXPECT_EQ(staging_files(desktop()), std::vector<std::string>{".notes.kite.xyz789"});
}

}  // namespace
}  // namespace orbitane::kite::test
