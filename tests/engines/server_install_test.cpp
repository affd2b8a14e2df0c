/*
 * Installs the llama server from archives served by a local fault server and checks what ends up
 * in the engine folder, in the temporary folder and on the progress channel. The cases follow a
 * download from source to source: refused, broken off, resumed, damaged, cancelled, then unpacked.
 * A partial archive stays in the temporary folder with a ".source" file beside it naming its URL,
 * and those two files decide whether the next install asks for a range or starts over. Several
 * tests therefore write the pair by hand before they call install().
 */
#include <sys/stat.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "engine_fixture.hpp"
#include "engines/server_install.hpp"
#include "support/archives.hpp"
#include "support/fault_server.hpp"
#include "support/recording_channel.hpp"

namespace orbitane::engines {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveEntry;
using test::FaultServer;
using test::RecordingChannel;
using test::Reply;
using test::Resource;
using test_support::EngineFixture;
using test_support::read_file;
using test_support::write_file;

// A server archive above the 2 MiB floor: the program in a sub-folder, libraries in two folders.
std::string server_zip(const std::string& program_name = "build/bin/llama-server.exe") {
  // The program and the .dll and .so entries are wanted from whatever sub-folder they lie in.
  // UPPER.DLL must be left out, so the extension is compared with its case. The pad has 2,200,000
  // bytes, above the floor of 2,097,152.
  return test::make_zip({
      {"build/", ""},
      {program_name, "#!/bin/sh\nexit 0\n"},
      {"build/bin/ggml.dll", "ggml"},
      {"build/lib/vulkan/ggml-vulkan.dll", "vk"},
      {"build/lib/libllama.so.1", "so"},
      {"build/UPPER.DLL", "skipped"},
      {"build/README.md", "skipped"},
      {"pad.bin", Resource::pattern(2'200'000).whole()},
  });
}

class ServerInstall : public testing::Test {
 protected:
  // Takes the URLs first because nearly all calls here give them, while install_engine_body takes
  // force before them.
  Result<Json> install(std::optional<std::vector<std::string>> urls, std::optional<bool> force = {},
                       std::optional<std::string> sha = {}) {
    return install_engine_body(f_.settings, force, urls, sha, channel_);
  }
  fs::path dir() const { return f_.settings.llama_engine_dir(); }
  fs::path archive() const { return f_.settings.temp_dir / "llama-server.zip"; }
  // Lists the complete folder as a set: the directory's own order doesn't matter, and an unwanted
  // extra file makes the comparison fail.
  std::set<std::string> installed() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir())) names.insert(e.path().filename().string());
    return names;
  }

  EngineFixture f_;
  FaultServer server_;
  RecordingChannel channel_;
};

TEST_F(ServerInstall, A404MovesToTheNextSourceAndTheLibrariesLandFlat) {
  // The first source answers 404 to whatever is asked, so the archive can come from /b.zip alone.
  server_.serve("/a.zip", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  server_.serve("/b.zip", Resource::text(server_zip()));
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/a.zip"), server_.url("/b.zip")}), "安装完成");
  EXPECT_EQ(server_.hits("/a.zip"), 1);
  EXPECT_EQ(installed(), (std::set<std::string>{"llama-server.exe", "ggml.dll", "ggml-vulkan.dll", "libllama.so.1"}));
  EXPECT_EQ(read_file(dir() / "ggml-vulkan.dll"), "vk");
  // The program must be runnable by its owner after unpacking, although its entry in server_zip()
  // gives no mode.
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "llama-server.exe").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(fs::exists(archive()));
  auto m = channel_.messages();
  EXPECT_EQ(m.front(), "starting");
  // The switch of source is reported straight after the start, before any download progress.
  EXPECT_EQ(m[1], "retrying:2");
  EXPECT_THAT(m, testing::Contains("downloading:100"));
  EXPECT_EQ(m[m.size() - 2], "extracting");
  EXPECT_EQ(m.back(), "completed");
  EXPECT_EQ(*check_engine_installed(f_.settings), true);
}

TEST_F(ServerInstall, TheBuiltInSourcesServeWhenTheCallGivesNone) {
  server_.serve("/one.zip", Resource::text(server_zip("llama-server")));
  f_.settings.engine_download_sources = {{server_.url("/one.zip"), std::nullopt}};
  // An empty list counts as no list: the sources in the settings are used, as they are with
  // nullopt.
  EXPECT_EQ(*install(std::vector<std::string>{}), "安装完成");
  EXPECT_TRUE(fs::exists(dir() / "llama-server.exe"));  // a program without extension is written under the one name
}

TEST_F(ServerInstall, TheSizeFloor) {
  // 2,097,151 bytes are one short of 2 MiB. Divided by 1,048,576 that is 1.999999, which the
  // message rounds to 2.0MB.
  server_.serve("/small", Resource::pattern(2'097'151));
  EXPECT_EQ(install(std::vector<std::string>{server_.url("/small")}).error(), "下载文件不完整（仅 2.0MB），请重试");
  EXPECT_FALSE(fs::exists(archive()));
  // One byte more passes the floor and goes on to the archive check.
  server_.serve("/floor", Resource::pattern(2'097'152));
  // The pattern is no zip, so an error from the parser shows that the size check let the file
  // through.
  EXPECT_THAT(install(std::vector<std::string>{server_.url("/floor")}).error(), testing::StartsWith("解析 zip 失败: "));
}

TEST_F(ServerInstall, APartialArchiveOfAnotherSourceIsStartedOver) {
  std::string zip = server_zip();
  // The first hit breaks off after 1,000,000 bytes and later ones answer 503. The install fails,
  // but a part of the archive has been written.
  server_.serve("/a.zip", Resource::text(zip), [](int hit, const httplib::Request&) {
    return hit == 0 ? Reply{.drop_after = 1'000'000} : Reply{.status = 503};
  });
  // Both sources serve the same bytes, so a wrongly continued download would still give a good
  // archive. The Range header is what tells the two apart.
  server_.serve("/b.zip", Resource::text(zip));
  f_.settings.engine_download_sources = {{server_.url("/a.zip"), std::nullopt}};
  // The first source keeps breaking off: its part stays for a later call.
  EXPECT_EQ(install(std::nullopt).error(), "所有下载源均失败，请检查网络连接后重试");
  // The part is kept when the sources fail, unlike after a digest mismatch or a cancel.
  ASSERT_GT(fs::file_size(archive()), 0u);
  // The next install's only source is another one: no range is asked of it.
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/b.zip")}), "安装完成");
  auto seen = server_.requests();
  EXPECT_EQ(seen.back().path, "/b.zip");
  EXPECT_EQ(seen.back().header("Range"), "");
}

TEST_F(ServerInstall, ACompleteButDamagedArchiveIsNotTakenOnA416) {
  std::string zip = server_zip();
  // Left by an earlier install of this source: the right length, damaged bytes.
  std::string damaged(zip.size(), 'x');
  write_file(archive(), damaged);
  // Names the same URL as the next install, so the file counts as a part of this source and is
  // continued.
  write_file(fs::path(archive().string() + ".source"), server_.url("/a.zip"));
  server_.serve("/a.zip", Resource::text(zip));
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/a.zip")}), "安装完成");
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The first request asks for what follows the last byte on disk, which is nothing, and a server
  // answers that with 416. Taking this as "already complete" would unpack the damaged bytes; the
  // second request fetches the whole file again.
  EXPECT_EQ(seen[0].header("Range"), fmt::format("bytes={}-", zip.size()));
  EXPECT_EQ(seen[1].header("Range"), "");
}

TEST_F(ServerInstall, TheDigestIsCheckedWhenGiven) {
  std::string zip = server_zip();
  server_.serve("/a.zip", Resource::text(zip));
  std::vector<std::string> urls{server_.url("/a.zip")};
  // A wrong digest is reported as a failure of the source, without a message of its own.
  EXPECT_EQ(install(urls, {}, std::string(64, '0')).error(), "所有下载源均失败，请检查网络连接后重试");
  EXPECT_FALSE(fs::exists(dir() / "llama-server.exe"));
  // The refused file is deleted, so a later install can't continue from bytes that failed the
  // check.
  EXPECT_FALSE(fs::exists(archive()));
  std::string digest = sha256::hex(zip);
  // The digest must be accepted in upper case too. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*install(urls, {}, digest), "安装完成");
}

TEST_F(ServerInstall, ForceCleanDeletesThePartialArchiveWhateverItsAge) {
  std::string zip = server_zip();
  server_.serve("/a.zip", Resource::text(zip));
  // A true beginning of the archive with a matching source name: just what an install without
  // force would continue from.
  write_file(archive(), zip.substr(0, 1000));
  write_file(fs::path(archive().string() + ".source"), server_.url("/a.zip"));
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/a.zip")}, true), "安装完成");
  // The first request has no range, so the 1000 bytes were gone before the download began.
  EXPECT_EQ(server_.requests().front().header("Range"), "");
}

TEST_F(ServerInstall, AnArchiveWithoutTheProgramIsRefusedAndDeleted) {
  server_.serve("/a.zip", Resource::text(test::make_zip({{"x.dll", "x"}, {"pad", Resource::pattern(2'200'000).whole()}})));
  EXPECT_EQ(install(std::vector<std::string>{server_.url("/a.zip")}).error(),
            "zip 包中未找到 llama-server.exe，可能下载链接有误");
  EXPECT_FALSE(fs::exists(archive()));
  // Libraries are written as they are found, so x.dll is already in place when the missing program
  // is noticed. The engine still counts as not installed, because that check looks for the
  // program.
  EXPECT_TRUE(fs::exists(dir() / "x.dll"));
  EXPECT_EQ(*check_engine_installed(f_.settings), false);
}

TEST_F(ServerInstall, CancelEndsTheDownloadAndDeletesThePartialArchive) {
  server_.serve("/a.zip", Resource::pattern(4'000'000), [](int, const httplib::Request&) {
    return Reply{.stall_after = 100'000};
  });
  // Waits until 100,000 bytes are through and the server holds back the rest; the cancel then
  // meets a download that is waiting for data.
  std::thread t([&] {
    ASSERT_TRUE(server_.wait_for_stall(5s));
    EXPECT_EQ(*cancel_engine_install(), "Cancellation requested");
  });
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/a.zip")}), "Cancelled");
  t.join();
  EXPECT_FALSE(fs::exists(archive()));
  // The cancel flag is shared between installs. Left set, it would end the next install too.
  EXPECT_FALSE(engine_install_cancel().cancelled());
}

TEST_F(ServerInstall, AGoneListenerStopsTheInstall) {
  server_.serve("/a.zip", Resource::text(server_zip()));
  // Closed before the install begins: the first message finds no listener, and the install ends
  // with the value "Stopped" before it contacts a source.
  channel_.close();
  EXPECT_EQ(*install(std::vector<std::string>{server_.url("/a.zip")}), "Stopped");
  EXPECT_EQ(server_.hits("/a.zip"), 0);
}

}  // namespace
}  // namespace orbitane::engines
