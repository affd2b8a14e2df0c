/*
 * Installs plugin archives from a local server and checks the folder tree that results. Each
 * version gets its own folder below the extension folder, while the link "current" and the file
 * current.json name the active one. A test first calls serve, which yields the digest that install
 * must be given, and then may activate the version. The server's hit counts show whether a refusal
 * came before or after the download.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "engine_fixture.hpp"
#include "engines/extension_installer.hpp"
#include "support/archives.hpp"
#include "support/fault_server.hpp"

namespace orbitane::engines {
namespace {
namespace fs = std::filesystem;
using test::FaultServer;
using test::Reply;
using test::Resource;
using test_support::EngineFixture;
using test_support::read_file;
using test_support::write_file;

class Extensions : public testing::Test {
 protected:
  // Serves `bytes` at `path` and answers with its digest.
  std::string serve(const std::string& path, const std::string& bytes) {
    server_.serve(path, Resource::text(bytes));
    return sha256::hex(bytes);
  }
  // The extension name is fixed, so a test varies only the version, address and digest; tests of
  // bad extension names call install_plugin_command directly.
  Result<Json> install(const std::string& version, const std::string& path, const std::string& hash) {
    return install_plugin_command(f_.settings, "rapid-ocr-json", version, server_.url(path), hash);
  }
  fs::path ext() const { return f_.settings.extensions_root() / "rapid-ocr-json"; }

  EngineFixture f_;
  FaultServer server_;
};

TEST_F(Extensions, A7zVersionInstallsAndActivates) {
  std::string hash = serve("/ocr.7z", test::make_7z({{"RapidOCR-json/", ""},
                                                     {"RapidOCR-json/RapidOCR-json.exe", "exe", 0755},
                                                     {"RapidOCR-json/models/det.onnx", "det"}}));
  // An upper-case digest must match too, so the comparison has to ignore case. The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*install("v0.2.0", "/ocr.7z", hash), "Installation successful");
  EXPECT_EQ(read_file(ext() / "v0.2.0" / "RapidOCR-json" / "models" / "det.onnx"), "det");
  EXPECT_FALSE(fs::exists(ext() / "current"));  // installing never activates

  EXPECT_EQ(*set_active_plugin_version(f_.settings, "rapid-ocr-json", "v0.2.0"), "Active version set to v0.2.0");
  EXPECT_EQ(read_file(ext() / "current.json"), "{\n  \"active_version\": \"v0.2.0\"\n}");
  EXPECT_TRUE(fs::is_symlink(ext() / "current"));
  // The link holds the full path of the version folder, not a path relative to the link.
  EXPECT_EQ(fs::read_symlink(ext() / "current"), ext() / "v0.2.0");
  EXPECT_TRUE(fs::exists(ext() / "current" / "RapidOCR-json" / "RapidOCR-json.exe"));

  // The repeated install is refused before any request, which is why the hit count below is still
  // 1.
  EXPECT_EQ(install("v0.2.0", "/ocr.7z", hash).error(), "Version v0.2.0 already installed");
  EXPECT_EQ(server_.hits("/ocr.7z"), 1);
}

TEST_F(Extensions, NonAsciiNamesInA7zArchiveLandAsWritten) {
  // Whatever the process's locale (the program runs under C.UTF-8 or plain C).
  std::string hash = serve("/zh.7z", test::make_7z({{"识别/", ""}, {"识别/模型 说明.txt", "说明"}, {"ü.txt", "u"}}));
  EXPECT_EQ(*install("v1", "/zh.7z", hash), "Installation successful");
  EXPECT_EQ(read_file(ext() / "v1" / "识别" / "模型 说明.txt"), "说明");
  EXPECT_EQ(read_file(ext() / "v1" / "ü.txt"), "u");
}

TEST_F(Extensions, ActivationSwitchesAndRepairsADanglingLink) {
  std::string hash = serve("/a.zip", test::make_zip({{"a.txt", "a"}}));
  // Both versions come from one archive, which is enough here because only the folder names and
  // the link matter.
  ASSERT_TRUE(install("1.0", "/a.zip", hash));
  ASSERT_TRUE(install("2.0", "/a.zip", hash));
  ASSERT_TRUE(set_active_plugin_version(f_.settings, "rapid-ocr-json", "1.0"));
  ASSERT_TRUE(set_active_plugin_version(f_.settings, "rapid-ocr-json", "2.0"));
  EXPECT_EQ(fs::read_symlink(ext() / "current"), ext() / "2.0");
  // Switching moves the link only; the version that was active before stays installed.
  EXPECT_TRUE(fs::exists(ext() / "1.0" / "a.txt"));
  // The active version's folder disappears: the next activation still replaces the link.
  fs::remove_all(ext() / "2.0");
  // At this point "current" points to a deleted folder. fs::exists follows links and reports false
  // for such a link, so code relying on it would miss the old link and fail to create the new one.
  EXPECT_EQ(*set_active_plugin_version(f_.settings, "rapid-ocr-json", "1.0"), "Active version set to 1.0");
  EXPECT_EQ(fs::read_symlink(ext() / "current"), ext() / "1.0");
  // A refused activation must change nothing, so current.json below still names 1.0.
  EXPECT_EQ(set_active_plugin_version(f_.settings, "rapid-ocr-json", "9.9").error(), "Version 9.9 not installed");
  EXPECT_EQ(read_file(ext() / "current.json"), "{\n  \"active_version\": \"1.0\"\n}");
}

// Odd entry names are rewritten, not refused: "../x.dll" becomes x.dll, "/abs/y.dll" becomes
// abs/y.dll and "C:/z.dll" becomes z.dll, while ordinary subfolders are kept.
TEST_F(Extensions, ZipNamesStayInsideTheVersionFolder) {
  std::string hash = serve("/odd.zip", test::make_zip({{"../x.dll", "x"}, {"/abs/y.dll", "y"}, {"C:/z.dll", "z"},
                                                       {"deep/er/file.txt", "f"}}));
  ASSERT_TRUE(install("v1", "/odd.zip", hash));
  EXPECT_EQ(read_file(ext() / "v1" / "x.dll"), "x");
  EXPECT_EQ(read_file(ext() / "v1" / "abs" / "y.dll"), "y");
  EXPECT_EQ(read_file(ext() / "v1" / "z.dll"), "z");
  EXPECT_EQ(read_file(ext() / "v1" / "deep" / "er" / "file.txt"), "f");
  // This is where "../x.dll" would land if the parent step were followed from the version folder.
  EXPECT_FALSE(fs::exists(ext() / "x.dll"));
}

TEST_F(Extensions, RefusalsBeforeAnythingIsWritten) {
  std::string zip = test::make_zip({{"a.txt", "a"}});
  std::string hash = serve("/a.zip", zip);
  std::string other = sha256::hex("something else");
  // The digest is computed over the downloaded bytes, so this refusal costs one request but must
  // come before the version folder is made.
  EXPECT_EQ(install("v1", "/a.zip", other).error(), fmt::format("Hash mismatch! Expected: {}, Got: {}", other, hash));
  EXPECT_FALSE(fs::exists(ext() / "v1"));
  // A 7z archive behind a URL that does not end in ".7z" is read as a zip.
  std::string seven = serve("/b.7z", test::make_7z({{"a.txt", "a"}}));
  EXPECT_THAT(install("v2", "/b.7z?x=1", seven).error(), testing::StartsWith("Invalid zip: "));
  server_.serve("/gone.zip", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  EXPECT_EQ(install("v3", "/gone.zip", hash).error(), "Download failed with status: 404 Not Found");
  // Each name is tried both as a version and as an extension name, since both become folder names.
  // Separators and the drive form "C:x" could lead elsewhere, and "." and ".." name existing
  // folders.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "a\"b", "a&b", "a|b", "a<b", "a>b", "a^b", "a%b"}) {
    EXPECT_FALSE(is_valid_extension_name(bad)) << bad;
    EXPECT_FALSE(install(bad, "/a.zip", hash)) << bad;
    EXPECT_FALSE(install_plugin_command(f_.settings, bad, "v1", server_.url("/a.zip"), hash)) << bad;
    EXPECT_FALSE(set_active_plugin_version(f_.settings, bad, "v1")) << bad;
  }
  // The single hit belongs to the digest mismatch above; none of the bad names caused a download.
  EXPECT_EQ(server_.hits("/a.zip"), 1);
}

TEST_F(Extensions, AStaleTempFolderIsEmptiedAndBackupsAreNamedByTheFullVersion) {
  // Simulates an install that was broken off. Without emptying the folder, left-over.txt would
  // move into the new version along with the unpacked files.
  write_file(ext() / "temp_install" / "left-over.txt", "old");
  std::string hash = serve("/a.zip", test::make_zip({{"a.txt", "new"}}));
  ASSERT_TRUE(install("v0.2.0", "/a.zip", hash));
  EXPECT_FALSE(fs::exists(ext() / "v0.2.0" / "left-over.txt"));
  EXPECT_FALSE(fs::exists(ext() / "temp_install"));
  EXPECT_EQ(backup_name("v0.2.0"), "v0.2.0.bak");
  // Treating ".0" and ".1" as file extensions to be replaced would give both versions the name
  // v0.2.bak, and their backups would collide.
  EXPECT_NE(backup_name("v0.2.0"), backup_name("v0.2.1"));
  // The quote must be escaped for the file to remain valid JSON, even though such a name is
  // refused at install.
  EXPECT_EQ(current_json("a\"b"), "{\n  \"active_version\": \"a\\\"b\"\n}");
}

}  // namespace
}  // namespace orbitane::engines
