/*
 * Checks how the DirectML library is judged and installed, using temporary folders and a local
 * HTTP server. The check reads the version out of the library in the app folder. The install first
 * looks for a large enough copy in the cache, and only without one does it download an archive,
 * compare its digest if one is set, and unpack the library. Progress goes to a recording channel,
 * so the tests can follow the steps in order as well as the result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "engine_fixture.hpp"
#include "engines/directml.hpp"
#include "support/archives.hpp"
#include "support/fault_server.hpp"
#include "support/pe_maker.hpp"
#include "support/recording_channel.hpp"

namespace orbitane::engines {
namespace {
namespace fs = std::filesystem;
using test::FaultServer;
using test::RecordingChannel;
using test::Reply;
using test::Resource;
using test_support::EngineFixture;
using test_support::read_file;
using test_support::write_file;

// A file of `size` bytes whose start is a PE image of version a.b.c.d.
void write_library(const fs::path& p, std::uint64_t size, std::uint16_t minor) {
  write_file(p, test::make_versioned_pe(1, minor, 0, 0));
  // Growing the file pads its end and leaves the image at the start readable, so size and version
  // can be set independently.
  fs::resize_file(p, size);
}

class DirectMl : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_);
    f_.settings.local_app_data = f_.root / "local";
    f_.settings.directml_cache_folder = "ort-cache";
    // No digest is given here, so the archive is accepted unchecked unless a test sets one.
    f_.settings.directml_archive = {server_.url("/DirectML.zip"), std::nullopt};
  }
  fs::path cache() const { return f_.root / "local" / "ort-cache"; }
  fs::path target() const { return app_ / "DirectML.dll"; }

  // Must stay above app_, which is initialized from its root; members are built in the order of
  // declaration.
  EngineFixture f_;
  fs::path app_ = f_.root / "app";
  FaultServer server_;
  RecordingChannel channel_;
};

TEST_F(DirectMl, CheckJudgesTheLibraryByItsVersion) {
  EXPECT_EQ(to_compact(*check_directml(app_)), R"({"installed":false,"version":null,"needs_install":true,"path":null})");
  write_file(target(), test::make_versioned_pe(1, 7, 9, 0));
  EXPECT_EQ(to_compact(*check_directml(app_)),
            fmt::format(R"({{"installed":false,"version":"1.7.9.0","needs_install":true,"path":{}}})",
                        Json(target().string()).dump()));
  write_file(target(), test::make_versioned_pe(1, 15, 1, 0));
  EXPECT_EQ((*check_directml(app_))["installed"], true);
  EXPECT_EQ((*check_directml(app_))["needs_install"], false);
  // An image without version data reads as "unknown" and counts as not installed.
  write_file(target(), test::make_pe({}));
  EXPECT_EQ((*check_directml(app_))["version"], "unknown");
  EXPECT_EQ((*check_directml(app_))["installed"], false);
}

TEST_F(DirectMl, TheLargeCachedCopyIsTakenBeforeAnyDownload) {
  write_library(cache() / "a" / "DirectML.DLL", 9'000'000, 9);
  // The search goes into subfolders and ignores the case of the name. The sizes decide: 9,000,000
  // is below the floor, and only 17,000,000 is above it.
  write_library(cache() / "a" / "b" / "directml.dll", 17'000'000, 15);
  write_library(cache() / "c" / "DirectML.dll", 10'000'000, 12);  // exactly the floor: passed over
  EXPECT_EQ(find_cached_directml(cache()), cache() / "a" / "b" / "directml.dll");
  EXPECT_EQ(*install_directml(f_.settings, app_, channel_), "installed_from_cache");
  EXPECT_EQ(channel_.messages(), (std::vector<std::string>{"checking", "installing", "completed"}));
  EXPECT_EQ(fs::file_size(target()), 17'000'000u);
  EXPECT_EQ((*check_directml(app_))["version"], "1.15.0.0");
  EXPECT_EQ(server_.hits("/DirectML.zip"), 0);
}

TEST_F(DirectMl, WithoutACacheTheFirstMatchingEntryOfTheArchive) {
  std::string first = test::make_versioned_pe(1, 15, 1, 0);
  // The first entry only begins with the library's name and must be skipped; of the two real
  // matches the earlier one in the archive wins, whatever its case.
  std::string zip = test::make_zip({{"DirectML.dll.old", "no"}, {"a/DirectML.dll", first},
                                    {"b/directml.dll", "second"}});
  server_.serve("/DirectML.zip", Resource::text(zip));
  EXPECT_EQ(*install_directml(f_.settings, app_, channel_), "installed_from_nuget");
  EXPECT_EQ(channel_.messages(),
            (std::vector<std::string>{"checking", "downloading:0", "downloading:100", "installing", "completed"}));
  EXPECT_EQ(read_file(target()), first);
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "");

  // A closed page does not stop the install.
  RecordingChannel gone;
  gone.close();
  // The library from the first install is still in place, yet the install downloads and writes
  // again: it does not look at the installed version to skip work.
  EXPECT_EQ(*install_directml(f_.settings, app_, gone), "installed_from_nuget");
}

TEST_F(DirectMl, DigestsStatusesAndArchivesWithoutTheLibrary) {
  std::string zip = test::make_zip({{"lib/DirectML.dll", "x"}});
  server_.serve("/DirectML.zip", Resource::text(zip));
  // A well-formed digest that does not fit the archive. The install has to stop before unpacking,
  // so no library may appear in the app folder.
  f_.settings.directml_archive.sha256 = std::string(64, 'c');
  EXPECT_THAT(install_directml(f_.settings, app_, channel_).error(), testing::StartsWith("DirectML 压缩包校验失败"));
  EXPECT_FALSE(fs::exists(target()));
  f_.settings.directml_archive.sha256 = sha256::hex(zip);
  EXPECT_EQ(*install_directml(f_.settings, app_, channel_), "installed_from_nuget");

  server_.serve("/none.zip", Resource::text(test::make_zip({{"readme.txt", "x"}})));
  f_.settings.directml_archive = {server_.url("/none.zip"), std::nullopt};
  EXPECT_EQ(install_directml(f_.settings, app_, channel_).error(), "压缩包中未找到 DirectML.dll");
  // The handler overrides the resource with a 404, so the server answers but refuses; the closed
  // port below gives no answer at all and leads to a different message.
  server_.serve("/gone.zip", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  f_.settings.directml_archive = {server_.url("/gone.zip"), std::nullopt};
  EXPECT_EQ(install_directml(f_.settings, app_, channel_).error(), "下载失败: HTTP 404 Not Found");
  f_.settings.directml_archive = {fmt::format("http://127.0.0.1:{}/x.zip", test::closed_port()), std::nullopt};
  EXPECT_THAT(install_directml(f_.settings, app_, channel_).error(), testing::StartsWith("下载请求失败: "));
  // Without a digest the junk passes the download step and fails only when it is opened as an
  // archive.
  server_.serve("/junk.zip", Resource::text("not a zip"));
  f_.settings.directml_archive = {server_.url("/junk.zip"), std::nullopt};
  EXPECT_THAT(install_directml(f_.settings, app_, channel_).error(), testing::StartsWith("解压 Zip 包失败: "));
}

}  // namespace
}  // namespace orbitane::engines
