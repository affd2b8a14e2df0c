// The file-system plug-in through the real bridge: real files, the scopes' refusals, bytes in and
// out as raw bodies.
#include <gtest/gtest.h>

#include <fstream>

#include "plugin_fixture.hpp"
#include "support/scoped_env.hpp"

namespace orbitane::app {
namespace {

namespace fs = std::filesystem;

// Files are written and read through the plug-in and then looked at directly on disk, so a wrong
// answer and a wrong effect both show. The first fixture works in a folder below the application's
// data; the second starts the application with a home folder of its own that holds planted
// secrets. Commands differ in reach: some work in the data folder, others only directly in the
// temporary folder, which is why several tests place a file there. Opening a file gives a number
// that later calls from the same window pass back.
class Files : public PluginTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so without this line the base would not
    // prepare the application.
    PluginTest::SetUp();
    dir_ = data_.path() / "files";
    fs::create_directories(dir_);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // Reads past the plug-in, so an error in its writing cannot be hidden by the same error in its
  // reading. A file that cannot be opened gives an empty string.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

// The steps build on each other in one folder: the listing, the size and the failed removal
// further down depend on what the earlier calls left or did not leave.
TEST_F(Files, MainPathsOfEachCommand) {
  const std::string a = at("a.txt");
  EXPECT_EQ(value("plugin:fs|exists", {{"path", a}}), false);
  EXPECT_EQ(value("plugin:fs|write_text_file", {{"path", a}, {"data", "第一行\nline 2\n"}}), nullptr);
  // Without append the write would replace the two lines already there.
  EXPECT_EQ(value("plugin:fs|write_text_file", {{"path", a}, {"data", "end"}, {"options", {{"append", true}}}}), nullptr);
  EXPECT_EQ(value("plugin:fs|read_text_file", {{"path", a}}), "第一行\nline 2\nend");
  EXPECT_EQ(value("plugin:fs|exists", {{"path", a}}), true);
  // createNew insists on making the file, so an existing one is an error and keeps its text, as
  // the later copy confirms.
  EXPECT_EQ(value("plugin:fs|write_text_file", {{"path", a}, {"data", "x"}, {"options", {{"createNew", true}}}}),
            "error: failed to open file at path: " + a + " with error: File exists (os error 17)");
  EXPECT_EQ(value("plugin:fs|write_text_file", {{"path", at("none.txt")}, {"data", "x"}, {"options", {{"create", false}}}}),
            "error: failed to open file at path: " + at("none.txt") + " with error: No such file or directory (os error 2)");

  // Bytes both ways as raw bodies; a list of numbers is read too.
  std::string bin("\x00\xff\x01zz", 5);
  // The bytes include a NUL and 0xff, which is not valid UTF-8, so they travel as the raw body
  // with the path passed beside it.
  EXPECT_EQ(bytes_call("plugin:fs|write_file", bin, {{"path", at("b.bin")}}).status, 200);
  EXPECT_EQ(slurp(dir_ / "b.bin"), bin);
  Reply read = call("plugin:fs|read_file", {{"path", at("b.bin")}});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.type, "application/octet-stream");
  EXPECT_EQ(read.body, bin);
  EXPECT_EQ(value("plugin:fs|write_file", {{"path", at("c.bin")}, {"data", {1, 2, 255}}}), nullptr);
  EXPECT_EQ(slurp(dir_ / "c.bin"), std::string("\x01\x02\xff", 3));
  // 255 was the largest value a byte can hold; 256 is refused while the arguments are decoded.
  EXPECT_EQ(value("plugin:fs|write_file", {{"path", at("c.bin")}, {"data", {1, 256}}}),
            "error: invalid args `data` for command `plugin:fs|write_file`: invalid type: integer `256`, expected a byte");

  EXPECT_EQ(value("plugin:fs|mkdir", {{"path", at("d/e/f")}, {"options", {{"recursive", true}}}}), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "d/e/f"));
  // Without recursive the missing parent "g" is an error, and "g" is not created on the way.
  EXPECT_EQ(value("plugin:fs|mkdir", {{"path", at("g/h")}}),
            "error: failed to create directory at path: " + at("g/h") + " with error: No such file or directory (os error 2)");
  EXPECT_EQ(value("plugin:fs|copy_file", {{"fromPath", a}, {"toPath", at("d/copy.txt")}}), nullptr);
  EXPECT_EQ(slurp(dir_ / "d/copy.txt"), "第一行\nline 2\nend");
  Json listing = value("plugin:fs|read_dir", {{"path", dir_.string()}});
  ASSERT_TRUE(listing.is_array()) << listing;
  // a.txt, b.bin, c.bin and d make four; the failed calls left neither none.txt nor g. The indexes
  // below rely on the listing being sorted by name.
  EXPECT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing[0], (Json{{"name", "a.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));
  EXPECT_EQ(listing[3]["name"], "d");
  Json st = value("plugin:fs|stat", {{"path", a}});
  EXPECT_EQ(st["size"], std::string("第一行\nline 2\nend").size());
  EXPECT_EQ(st["isFile"], true);
  EXPECT_TRUE(st["mtime"].is_number());
  EXPECT_EQ(value("plugin:fs|remove", {{"path", at("d")}}),
            "error: failed to remove directory at path: " + at("d") + " with error: Directory not empty (os error 39)");
  EXPECT_EQ(value("plugin:fs|remove", {{"path", at("d")}, {"options", {{"recursive", true}}}}), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "d"));

  // Text that is not UTF-8 is refused as text and read as bytes.
  std::ofstream(dir_ / "latin.txt", std::ios::binary) << "caf\xe9";
  // 0xe9 opens a longer UTF-8 sequence, but the file ends right after it.
  EXPECT_EQ(value("plugin:fs|read_text_file", {{"path", at("latin.txt")}}), "error: stream did not contain valid UTF-8");
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", at("latin.txt")}}).body, "caf\xe9");
}

TEST_F(Files, TheScopesRefuseWithTheForbiddenPathText) {
  // rename, create and truncate hold only the plug-in's global scope: the temporary folder and
  // its direct children.
  const fs::path temp = temp_var();
  // With an empty folder the path below would be relative and the test would write into the
  // working directory.
  ASSERT_FALSE(temp.empty());
  // The process id keeps test processes that run side by side from using the same file.
  const fs::path own = temp / ("plugin-test-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(own) << "t";
  // The order of the rows matters: the second moves the file away and the third brings it back for
  // the read after the loop. The first names a file that was never created and still gets the
  // refusal, so the scope is checked before the disk.
  struct Case {
    std::string command;
    Json args;
    Json answer;
  } cases[] = {
      {"plugin:fs|rename", {{"oldPath", at("x")}, {"newPath", at("y")}}, "error: forbidden path: " + at("x")},
      {"plugin:fs|rename", {{"oldPath", own.string()}, {"newPath", own.string() + ".2"}}, nullptr},
      {"plugin:fs|rename", {{"oldPath", own.string() + ".2"}, {"newPath", own.string()}}, nullptr},
      {"plugin:fs|create", {{"path", (temp / "sub" / "deeper.txt").string()}},
       "error: forbidden path: " + (temp / "sub" / "deeper.txt").string()},
      {"plugin:fs|truncate", {{"path", at("a")}}, "error: forbidden path: " + at("a")},
      {"plugin:fs|read_text_file", {{"path", "relative.txt"}}, "error: forbidden path: relative.txt"},
      {"plugin:fs|read_text_file", {{"path", "\\\\server\\share\\x.txt"}}, "error: forbidden path: \\\\server\\share\\x.txt"},
      {"plugin:fs|read_text_file", {{"path", std::string("/tmp/a\0/b", 9)}},
       "error: invalid args `path` for command `plugin:fs|read_text_file`: invalid value: a string holding a NUL character, expected a string without NUL"},
      {"plugin:fs|read_text_file", {{"path", "a.txt"}, {"options", {{"baseDir", 99}}}}, "error: unknown path"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  // The bare name is resolved against the temporary folder that number 12 stands for; without a
  // base folder a relative path is forbidden, as in the table.
  EXPECT_EQ(value("plugin:fs|read_text_file", {{"path", own.filename().string()}, {"options", {{"baseDir", 12}}}}), "t");
  fs::remove(own);
}

TEST_F(Files, OpenFilesBelongToTheirWindow) {
  const std::string f = at("rw.bin");
  Json rid = value("plugin:fs|open", {{"path", f}, {"options", {{"write", true}, {"read", true}, {"create", true}}}});
  ASSERT_TRUE(rid.is_number()) << rid;
  // The answer is the number of bytes written, 11 for "hello world".
  EXPECT_EQ(bytes_call("plugin:fs|write", "hello world", {{"rid", rid}}).body, "11");
  // Another window's page cannot use or close it.
  const std::string invalid = "error: resource id " + rid.dump() + " is invalid";
  // Another window gets the same text as for a number that does not exist, and its failed close
  // leaves the file open for the next step.
  EXPECT_EQ(value("plugin:fs|read", {{"rid", rid}, {"len", 4}}, "tray"), invalid);
  EXPECT_EQ(value("plugin:resources|close", {{"rid", rid}}, "tray"), invalid);
  EXPECT_EQ(value("plugin:fs|ftruncate", {{"rid", rid}, {"len", 5}}), nullptr);
  EXPECT_EQ(value("plugin:resources|close", {{"rid", rid}}), nullptr);
  // After the close even the owner's number is invalid.
  EXPECT_EQ(value("plugin:fs|read", {{"rid", rid}, {"len", 4}}), invalid);
  EXPECT_EQ(slurp(f), "hello");

  Json r2 = value("plugin:fs|open", {{"path", f}});
  // Each read moves the position on: 3 bytes give "hel", a request for 100 gives the remaining
  // "lo", and the next gives nothing.
  EXPECT_EQ(value("plugin:fs|read", {{"rid", r2}, {"len", 3}}), "bytes: hel");
  EXPECT_EQ(value("plugin:fs|read", {{"rid", r2}, {"len", 100}}), "bytes: lo");
  EXPECT_EQ(value("plugin:fs|read", {{"rid", r2}, {"len", 100}}), "bytes: ");

  // The line reader holds only the global scope: the temporary folder's direct children.
  const fs::path text = temp_var() / ("plugin-lines-" + std::to_string(::getpid()) + ".txt");
  // Both kinds of line ending, an empty line and a last line without an ending: four lines in all.
  std::ofstream(text) << "one\r\ntwo\n\nlast";
  EXPECT_EQ(value("plugin:fs|read_text_file_lines", {{"path", at("rw.bin")}}), "error: forbidden path: " + at("rw.bin"));
  Json lines = value("plugin:fs|read_text_file_lines", {{"path", text.string()}});
  // The name goes before the first line is asked for; on Linux a file that is already open stays
  // readable without it.
  fs::remove(text);
  std::vector<Json> got;
  // Six calls for four lines: the fifth answers null for the end, and reaching the end also closes
  // the reader, so the sixth finds its number invalid.
  for (int i = 0; i < 6; ++i) got.push_back(value("plugin:fs|read_text_file_lines_next", {{"rid", lines}}));
  EXPECT_EQ(Json(got), Json::array({"one", "two", "", "last", nullptr,
                                    "error: resource id " + lines.dump() + " is invalid"}));
}

// Every command of the plug-in, granted the whole disk, against the stores of secrets of a home
// folder of the test's own.
class SecretFiles : public PluginTest {
 protected:
  void SetUp() override {
    home_ = home_dir_.path();
    // HOME has to change before the base's SetUp, so that the application starts with this home
    // folder and not the real one.
    env_.set("HOME", home_.string());
    for (const char* f : {".ssh/id_ed25519", ".gnupg/secring.gpg", ".local/share/keyrings/login.keyring", "docs/a.txt"}) {
      fs::create_directories((home_ / f).parent_path());
      std::ofstream(home_ / f) << "secret";
    }
    // A second way to the keys, through a folder that is not protected itself.
    fs::create_symlink(home_ / ".ssh", home_ / "docs/keys");
    PluginTest::SetUp();
    // Lies directly in the temporary folder, where rename is allowed, so a refused rename can only
    // be due to its target.
    std::ofstream(temp_var() / name("own.txt")) << "mine";
  }
  void TearDown() override {
    // The test may end with the file under either name; removing one that is missing is not an
    // error.
    fs::remove(temp_var() / name("own.txt"));
    fs::remove(temp_var() / name("moved"));
  }
  std::string at(const std::string& rest) const { return (home_ / rest).string(); }
  static std::string name(const std::string& n) { return "secret-test-" + std::to_string(::getpid()) + "-" + n; }

  test::TempDir home_dir_;
  fs::path home_;
  test::ScopedEnv env_;
};

TEST_F(SecretFiles, NoCommandReachesThem) {
  const std::string key = at(".ssh/id_ed25519"), own = (temp_var() / name("own.txt")).string();
  // The same key is named directly, through "..", through the link and in other letter case,
  // followed by two other stores and the process's own environment. ".SSH" does not exist on a
  // case-sensitive disk, yet it must be refused and not reported as missing.
  const std::vector<std::string> spellings = {key, at("docs/../.ssh/id_ed25519"), at("docs/keys/id_ed25519"),
                                              at(".SSH/id_ed25519"), at(".gnupg/secring.gpg"),
                                              at(".local/share/keyrings/login.keyring"), "/proc/self/environ"};
  for (const auto& p : spellings) {
    // The refusal repeats the path as the caller wrote it, not the place it resolves to.
    const Json refused = "error: forbidden path: " + p;
    // Each command gets the forbidden path in the role it would use, and copy_file gets it once as
    // source and once as target.
    const Json calls[][2] = {
        {"plugin:fs|read_text_file", {{"path", p}}},
        {"plugin:fs|read_file", {{"path", p}}},
        {"plugin:fs|read_text_file_lines", {{"path", p}}},
        {"plugin:fs|open", {{"path", p}}},
        {"plugin:fs|create", {{"path", p}}},
        {"plugin:fs|write_text_file", {{"path", p}, {"data", "planted"}}},
        {"plugin:fs|write_file", {{"path", p}, {"data", {1, 2}}}},
        {"plugin:fs|truncate", {{"path", p}}},
        {"plugin:fs|exists", {{"path", p}}},
        {"plugin:fs|stat", {{"path", p}}},
        {"plugin:fs|read_dir", {{"path", p}}},
        {"plugin:fs|mkdir", {{"path", p + "/d"}, {"options", {{"recursive", true}}}}},
        {"plugin:fs|remove", {{"path", p}}},
        {"plugin:fs|copy_file", {{"fromPath", p}, {"toPath", at("docs/copy")}}},
        {"plugin:fs|copy_file", {{"fromPath", at("docs/a.txt")}, {"toPath", p}}},
        {"plugin:fs|rename", {{"oldPath", own}, {"newPath", p}}},
    };
    for (const auto& c : calls) {
      const std::string& command = c[0].get_ref<const std::string&>();
      Json answer = value(command, c[1]);
      // mkdir was asked for a folder below the path, so its refusal names that longer path.
      EXPECT_EQ(answer, command == "plugin:fs|mkdir" ? Json("error: forbidden path: " + p + "/d") : refused)
          << command << " " << c[1].dump();
    }
  }
  // The home folder and the folders on the way to a store go only with the store.
  for (const std::string& p : {home_.string(), at(".local"), at(".local/share")}) {
    // A recursive removal of any of these would take a store along, although the path itself names
    // none.
    EXPECT_EQ(value("plugin:fs|remove", {{"path", p}, {"options", {{"recursive", true}}}}), "error: forbidden path: " + p);
  }
  EXPECT_EQ(value("plugin:fs|read_dir", {{"path", at(".ssh")}}), "error: forbidden path: " + at(".ssh"));
  EXPECT_EQ(value("plugin:fs|read_text_file", {{"path", "/etc/shadow"}}), "error: forbidden path: /etc/shadow");
  // The answers alone would not show a write that happened before the refusal; planted or
  // truncated contents would differ here.
  for (const char* f : {".ssh/id_ed25519", ".gnupg/secring.gpg", ".local/share/keyrings/login.keyring"}) {
    std::ifstream in(home_ / f);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret") << f;
  }
  EXPECT_FALSE(fs::exists(home_ / "docs/copy"));
  // Everything else stays as granted.
  EXPECT_EQ(value("plugin:fs|read_text_file", {{"path", at("docs/a.txt")}}), "secret");
  // The source is still in place and can be moved elsewhere, so the refused renames did not touch
  // it.
  EXPECT_EQ(value("plugin:fs|rename", {{"oldPath", own}, {"newPath", (temp_var() / name("moved")).string()}}), nullptr);
  // The folder still holds the link to the keys, so the removal must delete the link without
  // following it.
  EXPECT_EQ(value("plugin:fs|remove", {{"path", at("docs")}, {"options", {{"recursive", true}}}}), nullptr);
  EXPECT_TRUE(fs::exists(home_ / ".ssh/id_ed25519"));  // the link went, not what it named
}

}  // namespace
}  // namespace orbitane::app
