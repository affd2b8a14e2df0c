/*
 * Installs model archives from a local fault-injecting server into temporary folders and checks
 * what is left on disk, which progress messages were sent and how often the server was asked. An
 * install downloads the zip, resuming a partial one where it can, checks it, unpacks the known
 * file names and then replaces the model folder. Tests use a fixture with short timeouts, except
 * the one for the command, which finds its folders through environment variables. The rule behind
 * many of the cases is that a failed install leaves the old model untouched and a finished one
 * leaves nothing of it.
 */
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "kb/embedding_manager.hpp"
#include "kb/install_command.hpp"
#include "kb/installer.hpp"
#include "kb/model_dir.hpp"
#include "support/archives.hpp"
#include "support/fault_server.hpp"
#include "support/recording_channel.hpp"
#include "platform/sim/gpu.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_model.hpp"

namespace orbitane::kb {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultServer;
using test::make_zip;
using test::RecordingChannel;
using test::Reply;
using test::Resource;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison with the expected text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }

// The root comes first because the other two paths are built from it. Only the archive's parent
// folder is created; the target and its parents are left for the installer to make.
struct Fixture {
  test::TempDir root;
  fs::path target = root / "data" / "local_model" / "bge";
  fs::path archive = root / "tmp" / "bge-model.zip";

  Fixture() { fs::create_directories(archive.parent_path()); }

  // Keeps the installer's own download settings but shortens the waits, so that tests which use up
  // their retries still finish quickly. Digest and limits keep their defaults unless a test sets
  // them.
  InstallOptions options() const {
    download::Settings s = install_download_settings();
    s.client.connect_timeout = 2s;
    s.client.read_timeout = 300ms;
    s.retry_base = 1ms;
    return InstallOptions{target, archive, s};
  }

  // A missing target gives the same empty set as an empty one, so a failure test need not care
  // whether the folder was made.
  std::set<std::string> installed() const {
    std::set<std::string> names;
    if (fs::exists(target)) {
      for (auto& e : fs::directory_iterator(target)) names.insert(e.path().filename().string());
    }
    return names;
  }
};

// The prefix "downloading:" is 12 characters long, so "downloading:42" yields 42. Other messages
// are skipped and the order of arrival is kept.
std::vector<int> percentages(const std::vector<std::string>& messages) {
  std::vector<int> p;
  for (auto& m : messages) {
    if (m.starts_with("downloading:")) p.push_back(std::stoi(m.substr(12)));
  }
  return p;
}

TEST(Installer, ExtractsOnlyListedNamesFlatIntoTheTarget) {
  const std::string model(300'000, 'm');
  // Only the last part of an entry's path counts, with either kind of slash: "../../config.json"
  // is installed as config.json inside the target. "../evil" and "model.onnx.bak" do not match a
  // known name exactly, and the last entry has a known name but is a folder.
  std::string zip = make_zip({
      {"bge-small/", ""},
      {"bge-small/onnx/model.onnx", model},
      {"bge-small/tokenizer.json", "{\"tok\":1}"},
      {"../evil", "evil"},
      {"../../config.json", "{\"cfg\":1}"},
      {"nested/deep/vocab.txt", "[PAD]\n"},
      {"..\\..\\special_tokens_map.json", "{}"},
      {"readme.txt", "hello"},
      {"model.onnx.bak", "old"},
      {"onnx/model_quantized.onnx/", ""},
  });
  Fixture f;
  FaultServer server;
  server.serve("/m.zip", Resource::text(zip));
  RecordingChannel ch;
  auto r = install_rag_engine(server.url("/m.zip"), ch, f.options());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "安装完成");

  EXPECT_EQ(f.installed(), (std::set<std::string>{"config.json", "model.onnx", "special_tokens_map.json",
                                                 "tokenizer.json", "vocab.txt"}));
  EXPECT_TRUE(read_file(f.target / "model.onnx") == model);
  EXPECT_EQ(read_file(f.target / "vocab.txt"), "[PAD]\n");
  // Unpacked by its full path, "../evil" would land one level above the target, which is still
  // inside the root walked here.
  for (auto& e : fs::recursive_directory_iterator(f.root.path())) {
    EXPECT_NE(e.path().filename(), "evil") << e.path();
  }
  EXPECT_FALSE(fs::exists(f.archive));
  EXPECT_FALSE(fs::exists(f.archive.string() + ".source"));

  auto m = ch.messages();
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m.front(), "starting");
  EXPECT_EQ(m[m.size() - 2], "extracting");
  EXPECT_EQ(m.back(), "completed");
  auto p = percentages(m);
  // All messages but "starting", "extracting" and "completed" are percentages, hence the 3. The
  // next two checks together mean that they strictly increase: sorted, with no equal neighbours.
  EXPECT_EQ(p.size(), m.size() - 3);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_EQ(std::adjacent_find(p.begin(), p.end()), p.end());
  EXPECT_EQ(p.back(), 100);
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Mozilla/5.0");
}

// The archive file is still there after a failed download or an unreadable zip, and is deleted
// when the zip could be read but holds no model file. No case may leave a file in the target.
TEST(Installer, Failures) {
  std::string no_model = make_zip({{"readme.txt", "hi"}, {"model.bin", "xx"}});
  FaultServer server;
  server.serve("/missing", Resource::text("x"), [](int, const httplib::Request&) { return Reply{.status = 404}; });
  server.serve("/drops", Resource::text(no_model), [](int, const httplib::Request&) { return Reply{.drop_after = 0}; });
  server.serve("/not-zip", Resource::text("this is not an archive"));
  server.serve("/no-model", Resource::text(no_model));
  std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/m.zip";
  struct Case {
    std::string url;
    std::string error_start;
    bool archive_kept;
  } cases[] = {
      {server.url("/missing"), "下载源返回 HTTP 404 Not Found", true},
      {refused, "下载源重试耗尽: ", true},
      {server.url("/drops"), "传输中断重试耗尽: ", true},
      {server.url("/not-zip"), "解析 zip 失败: ", true},
      {server.url("/no-model"), "zip 包中未找到模型文件 (model.onnx 等)，请检查包格式", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    RecordingChannel ch;
    auto r = install_rag_engine(c.url, ch, f.options());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(fs::exists(f.archive), c.archive_kept);
    EXPECT_THAT(f.installed(), ::testing::IsEmpty());
  }
  // A 404 is final after one request, while a dropped transfer is tried four times: once and then
  // three retries.
  EXPECT_EQ(server.hits("/missing"), 1);
  EXPECT_EQ(server.hits("/drops"), 4);

  Fixture f;
  fs::create_directories(f.target.parent_path());
  // A plain file at the target's path makes creating the folder fail. That happens before
  // "starting" is sent, so the channel stays empty.
  write_file(f.target, "a file where the folder should be");
  RecordingChannel ch;
  auto r = install_rag_engine(server.url("/no-model"), ch, f.options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建模型缓存目录失败: ")) << r.error();
  EXPECT_THAT(ch.messages(), ::testing::IsEmpty());
}

TEST(Installer, ArchiveThatTheServerCallsCompleteIsCheckedFirst) {
  std::string zip = make_zip({{"model.onnx", std::string(100'000, 'x')}, {"tokenizer.json", "{}"}});
  for (bool truncated : {false, true}) {
    SCOPED_TRACE(truncated);
    Fixture f;
    FaultServer server;
    // A server that says there is nothing more to send, and states no size.
    server.serve("/m.zip", Resource::text(zip), [](int hit, const httplib::Request&) {
      // Only the first request gets the 416; a second one is served normally, which lets the
      // truncated case recover.
      return hit == 0 ? Reply{.status = 416, .content_range_on_416 = false} : Reply{};
    });
    std::string url = server.url("/m.zip");
    write_file(f.archive, truncated ? zip.substr(0, zip.size() - 100) : zip);
    // The file beside the archive holds the address it came from. With it in place the first
    // request asks only for the bytes after those already held.
    write_file(f.archive.string() + ".source", url);
    RecordingChannel ch;
    auto r = install_rag_engine(url, ch, f.options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(f.installed(), (std::set<std::string>{"model.onnx", "tokenizer.json"}));
    // The whole archive passes the check and needs no further request. The one short of 100 bytes
    // fails it, and a second request fetches what is needed.
    EXPECT_EQ(server.hits("/m.zip"), truncated ? 2 : 1);
    EXPECT_EQ(server.requests().at(0).header("Range"), fmt::format("bytes={}-", truncated ? zip.size() - 100 : zip.size()));
  }
}

TEST(Installer, ClosedChannelStopsAndTheNextCallResumes) {
  std::string zip = make_zip({{"model.onnx", std::string(3'000'000, 'q')}});
  Fixture f;
  FaultServer server;
  server.serve("/m.zip", Resource::text(zip));
  std::string url = server.url("/m.zip");

  RecordingChannel gone;
  gone.close_after(1);  // "starting" arrives, the first percentage does not
  auto r = install_rag_engine(url, gone, f.options());
  ASSERT_TRUE(r) << r.error();
  // A closed channel counts as a stop and not as a failure: the result holds a value, and the
  // partial archive stays for the next call.
  EXPECT_EQ(*r, "Stopped");
  ASSERT_TRUE(fs::exists(f.archive));
  // Taken before the second call, which completes the archive and then deletes it. The size must
  // lie strictly between nothing and the whole, or there would be nothing to resume.
  auto held = fs::file_size(f.archive);
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, zip.size());

  RecordingChannel ch;
  auto again = install_rag_engine(url, ch, f.options());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "安装完成");
  EXPECT_EQ(server.requests().back().header("Range"), fmt::format("bytes={}-", held));
  auto p = percentages(ch.messages());
  ASSERT_FALSE(p.empty());
  // Progress counts the bytes already held, so with a third of the archive on disk the first
  // percentage is 33 or more and does not start again from 0.
  EXPECT_GE(p.front(), static_cast<int>(held * 100 / zip.size()));
  EXPECT_TRUE(read_file(f.target / "model.onnx") == std::string(3'000'000, 'q'));

  RecordingChannel closed;
  closed.close();
  auto none = install_rag_engine(url, closed, f.options());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "Stopped");
}

// Every file of a folder, by name.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_file(e.path());
  return files;
}

// The tiny model installed in the target folder, with a vocabulary file of the old model.
void install_old_model(const Fixture& f) {
  fs::create_directories(f.target);
  for (const char* file : {"model.onnx", "tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(test::tiny_model() / file, f.target / file);
  // Archives in the tests below have no vocab.txt, so this file shows whether the old folder was
  // kept whole or fully replaced.
  write_file(f.target / "vocab.txt", "old vocabulary");
}

// The manager is new for each call, and its cache path is a folder that no test fills, so the
// model has to come from the given folder.
bool loads_from(const fs::path& dir) {
  auto gpu = std::make_shared<platform::SimGpuProbe>(false);
  EmbeddingManager m({gpu, dir, dir.parent_path() / "no-hub-cache"});
  return m.load_model("BAAI/bge-m3") && m.embed_text("hello world");
}

// A failed install (an entry that does not decompress, an archive cut short) leaves the old model
// exactly as it was, and loadable.
TEST(Installer, AFailedInstallLeavesTheOldModelAsItWas) {
  std::string body(50'000, 'n');
  // Eight characters replace eight, so the body keeps its length and the marker can be found again
  // in the finished zip. The tokenizer entry comes first, so an unpacker going in archive order
  // has a good new file before it meets the damaged one.
  body.replace(1000, 8, "NEEDLE!!");
  std::string damaged = make_zip({{"tokenizer.json", "{\"new\":1}"}, {"model.onnx", body}});
  auto at = damaged.find("NEEDLE!!");
  ASSERT_NE(at, std::string::npos);
  damaged[at] = 'X';  // the stored bytes no longer match their checksum
  std::string whole = make_zip({{"tokenizer.json", "{\"new\":1}"}, {"model.onnx", body}});
  std::string cut = whole.substr(0, whole.size() - 200);  // the central directory is gone
  // All three entries end in the same known name, one more than the limit of 2 allows.
  std::string many = make_zip({{"a/model.onnx", "1"}, {"b/model.onnx", "2"}, {"c/model.onnx", "3"}});
  struct Case {
    const char* name;
    std::string zip;
    const char* error_start;
    zip::ExtractLimits limits = {};
  } cases[] = {
      {"damaged entry", damaged, "解压文件失败: "},
      {"cut short", cut, "解析 zip 失败: "},
      {"more bytes than the budget", whole, "解压文件失败: the archive unpacks to more than 40000 bytes",
       {.max_bytes = 40'000}},
      {"more entries than the budget", many, "解压文件失败: the archive holds more than 2 entries", {.max_entries = 2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    install_old_model(f);
    auto before = contents(f.target);
    FaultServer server;
    server.serve("/m.zip", Resource::text(c.zip));
    RecordingChannel ch;
    InstallOptions o = f.options();
    o.limits = c.limits;
    auto r = install_rag_engine(server.url("/m.zip"), ch, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    // Compares names and bytes, so a file added, removed or changed in the old model fails the
    // test.
    EXPECT_TRUE(contents(f.target) == before);
    EXPECT_TRUE(loads_from(f.target));
    EXPECT_TRUE(fs::exists(f.archive));
    // The model folder must be its parent's only entry, so neither a staging folder nor the cache
    // path used by loads_from may exist by now.
    for (auto& e : fs::directory_iterator(f.target.parent_path()))
      EXPECT_EQ(e.path(), f.target) << "left beside the model folder";
  }
}

// With the catalogue's digest, an archive of another digest is deleted before anything is
// extracted, and the model in place stays; the right digest installs.
TEST(Installer, TheCataloguesDigestIsChecked) {
  std::string zip = make_zip({{"tokenizer.json", "{\"new\":1}"}, {"model.onnx", std::string(20'000, 'n')}});
  Fixture f;
  install_old_model(f);
  auto before = contents(f.target);
  FaultServer server;
  server.serve("/m.zip", Resource::text(zip));
  RecordingChannel ch;
  InstallOptions o = f.options();
  std::string other = sha256::hex(zip);
  // Changing one hex digit keeps the digest well formed but wrong, so this reaches the comparison
  // and not the format check that "not a digest" fails below.
  other[0] = other[0] == '0' ? '1' : '0';
  o.sha256 = other;
  EXPECT_EQ(install_rag_engine(server.url("/m.zip"), ch, o).error(), kArchiveDigestMismatch);
  EXPECT_FALSE(fs::exists(f.archive));
  EXPECT_TRUE(contents(f.target) == before);
  o.sha256 = "not a digest";
  EXPECT_EQ(install_rag_engine(server.url("/m.zip"), ch, o).error(), kBadArchiveDigest);
  // Still the one request of the first call: the malformed digest was refused before any download,
  // although the archive was already gone.
  EXPECT_EQ(server.hits("/m.zip"), 1);
  o.sha256 = sha256::hex(zip);
  EXPECT_EQ(*install_rag_engine(server.url("/m.zip"), ch, o), "安装完成");
  EXPECT_EQ(read_file(f.target / "tokenizer.json"), "{\"new\":1}");
}

// A finished install holds the new archive's files and nothing of the old model, even a file name
// the archive lacks; a staging folder left by a killed install is cleared.
TEST(Installer, AFinishedInstallHoldsOnlyTheNewFiles) {
  Fixture f;
  install_old_model(f);
  // For the target "bge" this is ".bge.staging" in the same parent folder.
  fs::path leftover = f.target.parent_path() / ("." + f.target.filename().string() + ".staging");
  fs::create_directories(leftover);
  write_file(leftover / "model.onnx", "half of a killed install");
  std::string zip = make_zip({{"m/model_quantized.onnx", test::read_file(test::tiny_model() / "model.onnx")},
                              {"m/tokenizer.json", test::read_file(test::tiny_model() / "tokenizer.json")}});
  FaultServer server;
  server.serve("/m.zip", Resource::text(zip));
  RecordingChannel ch;
  auto r = install_rag_engine(server.url("/m.zip"), ch, f.options());
  ASSERT_TRUE(r) << r.error();
  // vocab.txt and tokenizer_config.json of the old model are gone, as is its model.onnx, which the
  // manager would otherwise prefer to the new model_quantized.onnx.
  EXPECT_EQ(f.installed(), (std::set<std::string>{"model_quantized.onnx", "tokenizer.json"}));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(loads_from(f.target));
}

TEST(Installer, CommandUsesTheLocalModelFolderAndAPrivateTemporaryFolder) {
  test::TempDir root;
  std::string zip = make_zip({{"bge/model.onnx", "onnx"}, {"bge/vocab.txt", "v"}});
  FaultServer server;
  server.serve("/m.zip", Resource::text(zip));
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  fs::create_directories(root / "tmp");
  auto channel = std::make_shared<RecordingChannel>();
  auto r = plugin_kb_install_rag_engine(server.url("/m.zip"), channel);
  // Has to be read while APPDATA still points into the test's root. Both variables are cleared
  // before the first assertion that depends on the install, so a failure there does not pass them
  // on to later tests.
  fs::path model_dir = local_model_dir();
  ::unsetenv("APPDATA");
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("安装完成"));
  EXPECT_EQ(model_dir, root / "appdata" / "com.korv.orbitane" / "Orbitane_Data" / "knowledge_base" / "local_model" /
                           "bge-small-zh-v1.5");
  EXPECT_EQ(read_file(model_dir / "model.onnx"), "onnx");
  EXPECT_EQ(read_file(model_dir / "vocab.txt"), "v");
  int private_dirs = 0;
  for (auto& e : fs::directory_iterator(root / "tmp")) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder would fail the check below.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << e.path();
    // The archive is removed after the install but its folder stays, which is why exactly one
    // folder is counted at the end.
    EXPECT_FALSE(fs::exists(e.path() / "bge-model.zip"));
    ++private_dirs;
  }
  EXPECT_EQ(private_dirs, 1);
  EXPECT_EQ(channel->messages().back(), "completed");
}

// Two installs from one address at once share the archive file: one waits for the other, and
// both end with the model installed.
TEST(Installer, ConcurrentInstallsOfOneAddressBothFinish) {
  const std::string zip = make_zip({{"model.onnx", std::string(2'000'000, 'm')}, {"tokenizer.json", "{}"}});
  Fixture f;
  FaultServer server;
  server.serve("/m.zip", Resource::text(zip));
  RecordingChannel a, b;
  // Without std::launch::async the library may put the call off until get(), and the two installs
  // would then run one after the other.
  auto first = std::async(std::launch::async, [&] { return install_rag_engine(server.url("/m.zip"), a, f.options()); });
  auto second = std::async(std::launch::async, [&] { return install_rag_engine(server.url("/m.zip"), b, f.options()); });
  auto ra = first.get(), rb = second.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(*ra, "安装完成");
  EXPECT_EQ(*rb, "安装完成");
  EXPECT_TRUE(read_file(f.target / "model.onnx") == std::string(2'000'000, 'm'));
}

// An address no retry can mend fails at once instead of after the retry waits.
TEST(Installer, AnUnsupportedSchemeFailsWithoutRetrying) {
  Fixture f;
  InstallOptions o = f.options();
  // A single wait of this length would already pass the 1.5 s limit below, so the test fails if
  // even one such retry happens.
  o.download.retry_base = 2s;
  RecordingChannel ch;
  auto t0 = std::chrono::steady_clock::now();
  auto r = install_rag_engine("gopherx://example.invalid/m.zip", ch, o);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

}  // namespace
}  // namespace orbitane::kb
