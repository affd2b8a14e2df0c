/*
 * Checks the rules for local model files and then the operations that rely on them: listing,
 * deleting and downloading. Models lie in one folder per id below the "gguf" folder of the data
 * root, and the same layout serves all three operations. The download tests script the server to
 * break off, stall or refuse, then compare the returned text, the file on disk, the requests
 * received and the progress messages. Cancelling and refusing a second download need two threads,
 * because a download blocks its caller until it ends.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "core/sha256.hpp"
#include "engines/model_download.hpp"
#include "engines/model_files.hpp"
#include "support/fault_server.hpp"
#include "support/recording_channel.hpp"

namespace orbitane::engines {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultServer;
using test::RecordingChannel;
using test::Reply;
using test::Resource;
using test_support::EngineFixture;
using test_support::read_file;
using test_support::write_file;

// Ids may have 1 to 128 characters. "." passes here because this rule looks only at characters and
// length; the path check in delete_local_model is what stops it. The explicit length 3 keeps the
// zero byte in the string, which would otherwise end as the valid id "a".
TEST(ModelRules, ModelIds) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"qwen2.5-7b_instruct", true}, {std::string(128, 'a'), true}, {".", true},
      {"", false}, {std::string(129, 'a'), false}, {"a b", false}, {"a/b", false}, {"a\\b", false},
      {"模型", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_model_id(c.id), c.ok) << c.id;
    EXPECT_EQ(check_model_id(c.id).has_value(), c.ok) << c.id;
  }
  EXPECT_EQ(check_model_id("a b").error(), kBadModelId);
}

// The limit covers the whole name: 175 letters plus ".gguf" make 180 characters and pass, 181 do
// not. Upper-case extensions are accepted here, although list_local_models leaves them out.
TEST(ModelRules, GgufFileNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"model.gguf", true}, {"model.GGUF", true}, {"x.gguf", true}, {std::string(175, 'a') + ".gguf", true},
      {".gguf", true}, {"model.gguf.part", false}, {"a/b.gguf", false}, {"a\\b.gguf", false}, {"C:x.gguf", false},
      {"x..y.gguf", false}, {std::string(176, 'a') + ".gguf", false}, {"gguf", false}, {"", false},
      {std::string("a\0.gguf", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_gguf_filename(c.name), c.ok) << c.name;
}

// The scheme is compared without regard to case. An address with another scheme and an address
// with no scheme at all give different messages.
TEST(ModelRules, DownloadAddresses) {
  EXPECT_TRUE(check_download_url("https://host.example/m.gguf"));
  EXPECT_TRUE(check_download_url("HTTP://host.example/m.gguf"));
  EXPECT_EQ(check_download_url("ftp://host.example/m.gguf").error(), "模型下载地址仅支持 http/https");
  EXPECT_EQ(check_download_url("file:///etc/passwd").error(), "模型下载地址仅支持 http/https");
  EXPECT_EQ(check_download_url("host.example/m.gguf").error(), "非法的模型下载地址");
  EXPECT_EQ(check_download_url("").error(), "非法的模型下载地址");
}

// The unit is chosen from the byte count before rounding, so 1048575 shows as "1024 KB" and not
// "1.0 MB". Kilobytes are rounded to whole numbers (1536 / 1024 = 1.5 gives 2), larger units to
// one decimal.
TEST(ModelRules, FormatSize) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 KB"}, {1023, "1 KB"}, {1536, "2 KB"}, {1048575, "1024 KB"}, {1048576, "1.0 MB"},
      {1572864, "1.5 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {4294967296, "4.0 GB"},
      {5000000000, "4.7 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(ModelRules, PathContainment) {
  test::TempDir t;
  fs::create_directories(t / "root" / "m");
  fs::create_directories(t / "rootx");
  // The link lies inside the root but leads out of it, so the check passes only if links are
  // resolved before the paths are compared.
  fs::create_directory_symlink(t / "rootx", t / "root" / "out");
  EXPECT_TRUE(ensure_path_within_root(t / "root", t / "root" / "m"));
  // The root counts as within itself; a caller that must not touch the root needs its own check.
  EXPECT_TRUE(ensure_path_within_root(t / "root", t / "root"));
  // A sibling whose name begins with the root's name is not inside it.
  EXPECT_EQ(ensure_path_within_root(t / "root", t / "rootx").error(), kBadModelPath);
  EXPECT_EQ(ensure_path_within_root(t / "root", t / "root" / "out").error(), kBadModelPath);
  EXPECT_EQ(ensure_path_within_root(t / "root", t / "root" / "..").error(), kBadModelPath);
  // Both paths must exist, since a missing one cannot be resolved; the message says which of the
  // two failed.
  EXPECT_THAT(ensure_path_within_root(t / "none", t / "root").error(), testing::StartsWith("模型根目录校验失败: "));
  EXPECT_THAT(ensure_path_within_root(t / "root", t / "root" / "none").error(),
              testing::StartsWith("模型目标路径校验失败: "));
}

TEST(ModelFiles, ListTakesTheFirstLowerCaseGgufOfEachFolder) {
  EngineFixture f;
  fs::path root = f.root / "data" / "gguf";
  std::optional<std::string> data_root = (f.root / "data").string();
  // A missing root is an empty list, not an error.
  EXPECT_EQ(to_compact(*list_local_models(f.settings, data_root)), "[]");  // no root yet
  write_file(root / "a" / "a.gguf", std::string(1536, 'x'));
  write_file(root / "b" / "Model.GGUF", "x");   // upper-case extension: not listed
  write_file(root / "c" / "notes.txt", "x");
  write_file(root / "loose.gguf", "x");          // files in the root are no models
  auto list = list_local_models(f.settings, data_root);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u) << *list;
  // The path goes through Json's dump so that it is quoted and escaped just as in the listing. The
  // text comparison also fixes the order of the keys.
  EXPECT_EQ(to_compact((*list)[0]),
            fmt::format(R"({{"id":"a","filename":"a.gguf","path":{},"size_bytes":1536,"display_size":"2 KB"}})",
                        Json((root / "a" / "a.gguf").string()).dump()));
  // Without a data root, the default folder below the application data folder.
  write_file(f.settings.data_folder() / "gguf" / "d" / "d.gguf", "");
  // An absent data root and an empty one mean the same: use the default folder.
  EXPECT_EQ((*list_local_models(f.settings, std::nullopt))[0]["id"], "d");
  EXPECT_EQ((*list_local_models(f.settings, std::string()))[0]["id"], "d");
}

TEST(ModelFiles, DeleteRefusesTheLoadedModelAndPathsOutside) {
  EngineFixture f;
  std::optional<std::string> data_root = (f.root / "data").string();
  fs::path root = f.root / "data" / "gguf";
  write_file(root / "m1" / "m.gguf", "x");
  ManagedEngineState engine;
  **engine.current_model.lock() = "m1";
  // The running model is recognised by its id in the engine state, and the refusal leaves its
  // folder untouched.
  EXPECT_EQ(delete_local_model(f.settings, engine, "m1", data_root).error(), "该模型正在运行中，请先停止引擎再删除");
  EXPECT_TRUE(fs::exists(root / "m1"));
  **engine.current_model.lock() = std::nullopt;
  EXPECT_EQ(*delete_local_model(f.settings, engine, "m1", data_root), "删除成功");
  EXPECT_FALSE(fs::exists(root / "m1"));
  // Deleting a model that is already gone succeeds with another text, so a repeated delete does no
  // harm.
  EXPECT_EQ(*delete_local_model(f.settings, engine, "m1", data_root), "模型不存在");
  // "." resolves to the model root itself, which ensure_path_within_root accepts, so deletion has
  // to refuse it separately or every model would go. "../x" fails earlier, at the id check,
  // because of its slash.
  EXPECT_EQ(delete_local_model(f.settings, engine, ".", data_root).error(), kBadModelPath);
  EXPECT_EQ(delete_local_model(f.settings, engine, "..", data_root).error(), kBadModelPath);
  EXPECT_EQ(delete_local_model(f.settings, engine, "../x", data_root).error(), kBadModelId);
  EXPECT_TRUE(fs::exists(root));
}

class ModelDownload : public testing::Test {
 protected:
  // By default no digest is passed, and the content is then accepted as it arrives.
  Result<Json> download(const std::string& id, const std::string& url, const std::string& file = "m.gguf",
                        const std::optional<std::string>& sha256 = std::nullopt) {
    return download_model(f_.settings, id, url, file, data_root_, sha256, channel_);
  }
  fs::path model_file(const std::string& id, const std::string& file = "m.gguf") const {
    return f_.root / "data" / "gguf" / id / file;
  }

  EngineFixture f_;
  // Built from f_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::optional<std::string> data_root_ = (f_.root / "data").string();
  FaultServer server_;
  RecordingChannel channel_;
};

TEST_F(ModelDownload, DownloadsWithProgressAndResumesAfterABreak) {
  Resource body = Resource::pattern(300'000);
  server_.serve("/m.gguf", body, [](int hit, const httplib::Request&) {
    Reply r;
    // Only the first reply breaks off, after 100,000 of 300,000 bytes. The second request must ask
    // for the rest, "bytes=100000-", within the same call to download.
    if (hit == 0) r.drop_after = 100'000;
    return r;
  });
  EXPECT_EQ(*download("m1", server_.url("/m.gguf")), "下载完成");
  EXPECT_EQ(read_file(model_file("m1")), body.whole());
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=100000-");
  EXPECT_EQ(seen[0].header("User-Agent"), http::kBrowserUserAgent);
  auto m = channel_.messages();
  EXPECT_EQ(m.front(), "starting");
  EXPECT_EQ(m.back(), "completed");
  // The full percentage is reported before the final "completed", so a listener sees 100 even
  // after a resumed transfer.
  EXPECT_EQ(m[m.size() - 2], "downloading:100");
}

TEST_F(ModelDownload, TheCataloguesDigestIsCheckedOverAResumedFile) {
  Resource body = Resource::pattern(200'000);
  server_.serve("/m.gguf", body, [](int hit, const httplib::Request&) {
    Reply r;
    // The break forces the file to come from two replies. A digest taken over the second reply
    // alone would not match.
    if (hit == 0) r.drop_after = 70'000;
    return r;
  });
  const std::string digest = sha256::hex(body.whole());
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*download("m1", server_.url("/m.gguf"), "m.gguf", upper), "下载完成");
  EXPECT_EQ(read_file(model_file("m1")), body.whole());

  // A file that is not what the catalogue names is deleted, never listed as a model.
  std::string other = digest;
  // Changing one digit keeps the digest well formed, so it passes the check of its form and fails
  // only once the file has arrived.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(download("m2", server_.url("/m.gguf"), "m.gguf", other).error(), kModelDigestMismatch);
  EXPECT_FALSE(fs::exists(model_file("m2")));
  EXPECT_NE(channel_.messages().back(), "completed");
  // Not a digest: refused before any request.
  const int hits = server_.hits("/m.gguf");
  // The first value is too short; the second has the right length of 64 but "g" is no hexadecimal
  // digit.
  EXPECT_EQ(download("m3", server_.url("/m.gguf"), "m.gguf", "abc").error(), kBadModelDigest);
  EXPECT_EQ(download("m3", server_.url("/m.gguf"), "m.gguf", std::string(64, 'g')).error(), kBadModelDigest);
  EXPECT_EQ(server_.hits("/m.gguf"), hits);
}

TEST_F(ModelDownload, BadStatusKeepsThePartialFileAndRefusalsComeFirst) {
  server_.serve("/m.gguf", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  EXPECT_EQ(download("m1", server_.url("/m.gguf")).error(), "下载失败: HTTP 404 Not Found");
  // A 404 is final: one request and no retry, unlike a connection that breaks off.
  EXPECT_EQ(server_.hits("/m.gguf"), 1);
  EXPECT_TRUE(fs::exists(model_file("m1")));  // the empty model file stays, listed with size 0
  EXPECT_EQ((*list_local_models(f_.settings, data_root_))[0]["size_bytes"], 0);

  EXPECT_EQ(download("bad id", server_.url("/m.gguf")).error(), kBadModelId);
  EXPECT_EQ(download("m2", server_.url("/m.gguf"), "../m.gguf").error(), kBadModelFileName);
  EXPECT_EQ(download("m2", "ftp://127.0.0.1/m.gguf").error(), "模型下载地址仅支持 http/https");
  // The id, file name and address are all checked before the model's folder is created.
  EXPECT_FALSE(fs::exists(f_.root / "data" / "gguf" / "m2"));
  EXPECT_EQ(server_.hits("/m.gguf"), 1);
}

TEST_F(ModelDownload, CancelEndsTheRunningDownloadAndDeletesItsFile) {
  server_.serve("/m.gguf", Resource::pattern(1'000'000), [](int, const httplib::Request&) {
    return Reply{.stall_after = 50'000};
  });
  EXPECT_EQ(*cancel_model_download("m1"), "Cancellation requested");  // forgotten: nothing runs
  std::thread t([&] {
    // The download blocks the main thread, so the cancel comes from here. Waiting for the stall
    // makes sure that the transfer has begun; an earlier cancel would be forgotten like the one
    // above.
    ASSERT_TRUE(server_.wait_for_stall(5s));
    EXPECT_EQ(*cancel_model_download("m1"), "Cancellation requested");
  });
  EXPECT_EQ(*download("m1", server_.url("/m.gguf")), "Cancelled");
  t.join();
  EXPECT_FALSE(fs::exists(model_file("m1")));
  // Only the file is removed; the model's folder stays.
  EXPECT_TRUE(fs::exists(model_file("m1").parent_path()));
}

TEST_F(ModelDownload, ASecondDownloadOfTheSameModelIsRefusedWhileTheFirstRuns) {
  server_.serve("/m.gguf", Resource::pattern(1'000'000), [](int, const httplib::Request&) {
    return Reply{.stall_after = 50'000};
  });
  std::thread t([&] { EXPECT_EQ(*download("m1", server_.url("/m.gguf")), "Cancelled"); });
  // The second call must not start before the first has registered the model, and a stalled reply
  // proves that it has. The cancel further down lets the first thread end so that it can be
  // joined.
  ASSERT_TRUE(server_.wait_for_stall(5s));
  RecordingChannel other;
  EXPECT_EQ(download_model(f_.settings, "m1", server_.url("/m.gguf"), "m.gguf", data_root_, std::nullopt, other).error(),
            "模型 m1 正在下载中");
  (void)cancel_model_download("m1");
  t.join();
}

TEST_F(ModelDownload, AClosedChannelStopsTheJobAndALaterCallContinues) {
  Resource body = Resource::pattern(400'000);
  server_.serve("/m.gguf", body);
  channel_.close_after(2);  // "starting" and one percentage
  EXPECT_EQ(*download("m1", server_.url("/m.gguf")), "Stopped");
  auto held = fs::file_size(model_file("m1"));
  // Unlike a cancel, a closed channel keeps what has arrived, and the next call resumes from
  // exactly that size.
  EXPECT_GT(held, 0u);
  RecordingChannel again;
  EXPECT_EQ(*download_model(f_.settings, "m1", server_.url("/m.gguf"), "m.gguf", data_root_, std::nullopt, again), "下载完成");
  EXPECT_EQ(server_.requests().back().header("Range"), fmt::format("bytes={}-", held));
  EXPECT_EQ(read_file(model_file("m1")), body.whole());
}

}  // namespace
}  // namespace orbitane::engines
