// The compiled-in asset store: exact-path lookup, per-request decoding, script hashes, damaged
// streams, and how the browser-mode backend serves it.
#include "context/assets.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "shell/app.hpp"
#include "support/headless_app.hpp"
#include "support/log_capture.hpp"

namespace orbitane::context {
namespace {

using Status = shell::AssetLookup::Status;
using namespace std::string_view_literals;

// Checks the asset table from lookup to HTTP answer. Records are found by exact path, their
// streams are decoded on each request, and script hashes are compared with digests computed from
// the decoded bytes. For failures, a copy of the table is altered in one record and put behind a
// new store, which must report damage without handing out bytes. The last test puts such a store
// behind a running application, where one bad page must not disturb the others.
TEST(EmbeddedAssets, LooksUpExactPathsAndDecodesEveryTime) {
  auto store = compiled_assets();
  ASSERT_GT(store->records().size(), 0u);
  EXPECT_TRUE(std::is_sorted(store->records().begin(), store->records().end(),
                             [](const AssetRecord& a, const AssetRecord& b) { return a.path < b.path; }));
  auto index = store->get("/index.html");
  ASSERT_EQ(index.status, Status::found);
  EXPECT_EQ(index.mime, "text/html; charset=utf-8");
  EXPECT_NE(index.bytes.find("<title>Orbitane"), std::string::npos);
  auto again = store->get("/index.html");
  EXPECT_EQ(again.bytes, index.bytes);
  // Both results are alive at once, so different addresses mean the second lookup made its own
  // buffer.
  EXPECT_NE(again.bytes.data(), index.bytes.data());
  // No form is normalized: a missing slash, a parent step, a trailing slash or other letter case
  // all miss. The sv suffix keeps the zero byte in the last entry, which would otherwise be cut to
  // a valid path.
  for (std::string_view p : {"index.html"sv, "/"sv, ""sv, "/../index.html"sv, "/index.html/"sv, "/INDEX.HTML"sv,
                             "/assets/none.js"sv, "/index.html\0x"sv}) {
    EXPECT_EQ(store->get(p).status, Status::missing) << p;
  }
}

TEST(EmbeddedAssets, EveryScriptHasItsHashAndNothingElseHasOne) {
  auto store = compiled_assets();
  std::set<std::string> hashes;
  for (const auto& h : store->csp_hashes("/index.html")) {
    EXPECT_EQ(h.kind, HashKind::script);
    // A SHA-256 digest has 32 bytes, which is 44 characters in base64; "sha256-" adds 7 and the
    // two quotes 2, giving 53.
    EXPECT_EQ(h.value.size(), 53u) << h.value;
    hashes.insert(std::string(h.value));
  }
  // Two chunks may be byte for byte the same (a bundler emits an alias as its own file): they share a
  // hash, which the policy lists once.
  std::size_t scripts = 0;
  std::set<std::string> digests;
  for (const auto& r : store->records()) {
    bool script = r.path.ends_with(".js") || r.path.ends_with(".mjs");
    // Holds in both directions: a script without a hash fails, and so does a hash on another kind
    // of file.
    EXPECT_EQ(!r.hash.empty(), script) << r.path;
    if (!script) continue;
    ++scripts;
    auto plain = store->get(r.path);
    ASSERT_EQ(plain.status, Status::found) << r.path;
    EXPECT_EQ(plain.mime, "text/javascript; charset=utf-8");
    // The digest covers the decoded bytes, as a browser hashes the script it receives, not the
    // compressed stream.
    const std::string digest = "'sha256-" + base64::encode(sha256::digest(plain.bytes)) + "'";
    EXPECT_TRUE(hashes.count(digest)) << r.path;
    digests.insert(digest);
  }
  // Each script's digest was already found among the hashes; equality adds that no hash is left
  // without a script.
  EXPECT_EQ(hashes, digests);
  // An unknown page gets the hashes too, one per script, with duplicates counted here and not
  // merged.
  EXPECT_EQ(store->csp_hashes("/no-such-page.html").size(), scripts);
  std::size_t listed = 0;
  store->iter([&](std::string_view path, std::string_view compressed) {
    EXPECT_EQ(compressed.size(), store->find(path)->size);
    ++listed;
  });
  EXPECT_EQ(listed, store->records().size());
}

// A copy of the compiled table whose index page is damaged in the given way.
struct Damaged {
  std::vector<AssetRecord> records;
  std::string blob;
  // Returns a reference so a case can alter the record in place. The page has to be in the table,
  // as the search result is dereferenced directly.
  AssetRecord& index() {
    return *std::find_if(records.begin(), records.end(), [](const AssetRecord& r) { return r.path == "/index.html"; });
  }
};

Damaged copy_of_compiled() {
  Damaged d;
  auto store = compiled_assets();
  d.records.assign(store->records().begin(), store->records().end());
  // Joins the compressed streams in iteration order. The copied offsets stay right only if that
  // order matches the layout of the original blob, without gaps.
  store->iter([&](std::string_view, std::string_view c) { d.blob.append(c); });
  return d;
}

TEST(EmbeddedAssets, DamagedStreamsAreReportedNeverServed) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*damage)(Damaged&);
  };
  // The cases damage either the stream or its record. The plain_size cases leave the stream intact
  // and shift the recorded length by one each way, so decoding can succeed and the length check
  // must still object.
  const Case cases[] = {
      {"flipped bytes", [](Damaged& d) { for (std::size_t i = 1; i < d.index().size; i += 3) d.blob[d.index().offset + i] ^= 0x5A; }},
      {"cut short", [](Damaged& d) { d.index().size /= 2; }},
      {"longer than recorded", [](Damaged& d) { d.index().plain_size -= 1; }},
      {"shorter than recorded", [](Damaged& d) { d.index().plain_size += 1; }},
      {"outside the blob", [](Damaged& d) { d.index().offset = d.blob.size(); }},
      {"empty stream", [](Damaged& d) { d.index().size = 0; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so damage does not add up.
    Damaged d = copy_of_compiled();
    c.damage(d);
    EmbeddedAssets store(d.records, d.blob);
    auto r = store.get("/index.html");
    EXPECT_EQ(r.status, Status::damaged) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
    // A partly decoded page must not leak out beside the error.
    EXPECT_TRUE(r.bytes.empty()) << c.what;
  }
}

TEST(EmbeddedAssets, ContextCarriesTheStoreAndItsGlobalApiScripts) {
  auto store = compiled_assets();
  auto built = build_context(store);
  ASSERT_TRUE(built) << built.error();
  auto& config = built->config;
  EXPECT_EQ(config.assets, store);
  std::size_t present = 0;
  // The comparison adds 1 for each path the store knows, giving the number of scripts that must
  // end up in the configuration.
  for (auto p : global_api_script_paths()) present += store->find(p) != nullptr;
  // The interface's build has all twelve, a build without Node none.
  EXPECT_TRUE(present == 0 || present == 12) << present;
  ASSERT_EQ(config.init_scripts.size(), present);
  if (present) EXPECT_NE(config.init_scripts.front().find("__ORBITANE__"), std::string::npos);
}

TEST(InitScripts, GoFirstIntoEveryPage) {
  const std::vector<std::string> scripts = {"var a=1;", "x('</script>');y('</SCRIPT >')"};
  // A closing tag inside a script would end the element early in the HTML parser. Writing it as
  // <\/ prevents that, and in a JavaScript string \/ still means a plain slash.
  const std::string block = "<script>var a=1;</script><script>x('<\\/script>');y('<\\/SCRIPT >')</script>";
  struct Case {
    std::string html, want;
  };
  // The block goes before the first script, wherever that is; without one, before the end of the
  // head; without either, at the very start. Tags are matched in any letter case.
  for (const auto& c : {
           Case{"<html><head><title>t</title><SCRIPT src=a.js></SCRIPT></head>",
                "<html><head><title>t</title>" + block + "<SCRIPT src=a.js></SCRIPT></head>"},
           Case{"<head><style></style></head><body><script>1</script>",
                "<head><style></style>" + block + "</head><body><script>1</script>"},
           Case{"<head></HEAD><body>", "<head>" + block + "</HEAD><body>"},
           Case{"<p>no head", block + "<p>no head"},
           Case{"<p>x</p><script>1</script>", "<p>x</p>" + block + "<script>1</script>"},
       }) {
    EXPECT_EQ(shell::with_init_scripts(c.html, scripts), c.want) << c.html;
  }
  // With nothing to insert, the page stays unchanged.
  EXPECT_EQ(shell::with_init_scripts("<head>", {}), "<head>");
}

TEST(AssetServing, TheBackendServesTheStoreAndAnswersADamagedStreamWith500) {
  Damaged d = copy_of_compiled();
  // The recorded length is now 7 more than the stream decodes to, so only the index page fails.
  d.index().plain_size += 7;
  auto store = std::make_shared<EmbeddedAssets>(d.records, d.blob);
  auto built = build_context(compiled_assets());
  ASSERT_TRUE(built) << built.error();
  auto config = std::move(built->config);
  // The context was built from the intact store; its assets are swapped for the damaged copy and
  // the init scripts for one short known text.
  config.assets = store;
  config.init_scripts = {"window.__first=1;"};
  test::RunningApp running(shell::AppBuilder{}, std::move(config));
  // Capturing starts before the first request, so the line logged for the damaged page is caught.
  test::LogCapture log;
  auto client = running.client(false);

  auto damaged = client->Get("/index.html");
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->status, 500);
  bool logged = false;
  for (const auto& l : log.lines()) logged |= l.starts_with("E [Assets] cannot serve \"/index.html\"");
  EXPECT_TRUE(logged);

  for (const auto& r : d.records) {
    if (r.path == "/index.html") continue;
    auto res = client->Get(std::string(r.path));
    ASSERT_TRUE(res) << r.path;
    EXPECT_EQ(res->status, 200) << r.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), r.mime) << r.path;
    std::string body = store->get(r.path).bytes;
    // HTML pages leave the backend with the init script inserted, so the expected body gets the
    // same treatment; other files must match the store byte for byte.
    if (r.mime.starts_with("text/html")) body = shell::with_init_scripts(body, {"window.__first=1;"});
    EXPECT_EQ(res->body, body) << r.path;
  }
  // Unknown paths, a parent step and the bare API prefix all answer 404, which keeps a missing
  // file distinct from the 500 of a damaged one.
  for (const char* p : {"/nothing.html", "/../index.html", "/assets/none.js", "/__api/"}) {
    auto res = client->Get(p);
    ASSERT_TRUE(res) << p;
    EXPECT_EQ(res->status, 404) << p;
  }
}

}  // namespace
}  // namespace orbitane::context
