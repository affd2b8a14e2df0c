// URL patterns, label globs and the scopes of the permission authority: paths with their
// variables, "..", links and other users' folders; URLs with ports, hosts and tricks; programs;
// the asset protocol's confinement of mini-app windows.
#include "context/authority.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace orbitane::context {
namespace {
namespace fs = std::filesystem;

TEST(Patterns, GlobMatchesLabels) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  };
  for (const auto& c : {Case{"*", "main", true}, Case{"*", "", true}, Case{"applet-*", "applet-", true},
                        Case{"applet-*", "applet-notes-2", true}, Case{"applet-*", "applet", false},
                        Case{"applet-*", "Applet-x", false}, Case{"applet-*", "my-applet-x", false},
                        Case{"onboarding", "onboarding", true}, Case{"onboarding", "onboarding2", false},
                        Case{"a*b*c", "axxbyyc", true}, Case{"a*b*c", "axxbyy", false}, Case{"*-x", "a-x-x", true}}) {
    EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

TEST(Patterns, UrlPatternsMatchSchemeHostPortAndPath) {
  struct Case {
    std::string_view pattern, url;
    bool match;
  };
  const Case cases[] = {
      {"http://asset.localhost/**", "http://asset.localhost", true},
      {"http://asset.localhost/**", "http://asset.localhost/home/u/app/index.html?x=1", true},
      {"http://asset.localhost/**", "http://asset.localhost:80/x", true},
      {"http://asset.localhost/**", "http://asset.localhost:8080/x", false},
      {"http://asset.localhost/**", "https://asset.localhost/x", false},
      {"http://asset.localhost/**", "http://asset.localhost.evil.example/x", false},
      {"http://asset.localhost/**", "http://evil.example/asset.localhost/x", false},
      {"asset://localhost/**", "asset://localhost", true},
      {"asset://localhost/**", "asset://localhost/C:/x.html", true},
      {"asset://localhost/**", "asset://other/x", false},
      {"asset://**", "asset://anything/at/all", true},
      {"asset://**", "http://anything/", false},
      {"asset://**", "null", false},
      {"http://localhost:3001/**", "http://localhost:3001/a", true},
      {"http://localhost:3001/**", "http://localhost:3002/a", false},
      {"http://localhost:3001/**", "http://localhost/a", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1:9507/v1/chat", true},
      {"http://127.0.0.1:*/**", "http://127.0.0.1/", true},
      {"http://127.0.0.1:*/**", "http://127.0.0.2:80/", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1.nip.io:80/", false},
      {"https://*.feishu.cn/**", "https://open.feishu.cn/hook/1", true},
      {"https://*.feishu.cn/**", "https://OPEN.Feishu.CN/hook/1", true},
      {"https://*.feishu.cn/**", "https://a.b.feishu.cn/hook", false},
      {"https://*.feishu.cn/**", "https://feishu.cn/hook", false},
      {"https://*.feishu.cn/**", "https://evilfeishu.cn/hook", false},
      {"https://oapi.dingtalk.com/**", "https://oapi.dingtalk.com:443/robot/send", true},
      {"https://oapi.dingtalk.com/**", "https://oapi.dingtalk.com:8443/robot/send", false},
      // Forms two readers could take apart differently are no URL at all.
      {"http://127.0.0.1:*/**", "http://127.0.0.1:8081@evil.example/", false},
      {"http://127.0.0.1:*/**", "http://evil.example#@127.0.0.1/", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1\\@evil.example/", false},
      {"http://127.0.0.1:*/**", " http://127.0.0.1/", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1/a b", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1:99999/", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1:80x/", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1/a/../b", false},
      {"http://127.0.0.1:*/**", "http://127.0.0.1/a/%2E%2e/b", false},
      {"http://127.0.0.1:*/**", "http://127%2e0.0.1/", false},
      // Paths: `*` within a segment, `**` across segments.
      {"https://h/a/*/c", "https://h/a/b/c", true},
      {"https://h/a/*/c", "https://h/a/b/x/c", false},
      {"https://h/a/**/c", "https://h/a/c", true},
      {"https://h/a/**/c", "https://h/a/b/x/c", true},
      {"https://h/a/**/c", "https://h/a/b/x/d", false},
      {"https://h", "https://h/any/path", true},
      // Without a host: a glob over the rest.
      {"mailto:*", "mailto:someone@example.com", true},
      {"mailto:*", "mailtox:a", false},
      {"http://*", "http://any.host.example:8080/x?y", true},
      {"http://*", "https://any.host/", false},
  };
  for (const auto& c : cases) {
    auto p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " ~ " << c.url;
  }
  for (std::string_view bad : {"no-scheme", "http://", "http://h:port/", "http://a..b/"})
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
}

// Patterns with many "**" parts against long paths: each split of the path among them is tried
// once, never every combination (which would not end for these).
TEST(Patterns, ManySpanningPartsAgainstALongPath) {
  std::string spans, path;
  for (int i = 0; i < 12; ++i) spans += "**/a/";
  for (int i = 0; i < 60; ++i) path += "a/";
  auto url = UrlPattern::compile("https://h/" + spans + "b");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->matches("https://h/" + path + "c"));
  EXPECT_TRUE(url->matches("https://h/" + path + "b"));
  EXPECT_FALSE(url->matches("https://h/" + path.substr(0, 20) + "b"));  // fewer "a" than the pattern names
  auto glob = PathGlob::compile("/" + spans + "b", PathVars{"/home/u", "/tmp"});
  ASSERT_TRUE(glob);
  EXPECT_FALSE(glob->matches("/" + path + "c"));
  EXPECT_TRUE(glob->matches("/" + path + "b"));
  EXPECT_TRUE(glob->matches("/x/a/a/y/a/a/a/a/a/a/a/a/a/a/b"));
  EXPECT_FALSE(glob->matches("/a/a/a/a/a/a/a/a/a/a/a/b"));
}

class Scopes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    temp_ = dir_.path() / "tmp" / "orbitane-me";
    fs::create_directories(home_ / "docs");
    fs::create_directories(temp_);
    fs::create_directories(dir_.path() / "tmp" / "orbitane-other");
    fs::create_directories(dir_.path() / "outside");
    data_ = dir_.path() / "data";
    app_data_ = data_ / "com.korv.orbitane";
    auto a = Authority::build({}, PathVars{home_, temp_, data_, app_data_});
    ASSERT_TRUE(a) << a.error();
    auth_ = *a;
  }
  std::string home(const std::string& rest) const { return (home_ / rest).string(); }
  std::string temp(const std::string& rest) const { return (temp_ / rest).string(); }

  test::TempDir dir_;
  fs::path home_, temp_, data_, app_data_;
  std::shared_ptr<const Authority> auth_;
};

TEST_F(Scopes, CommandScopesHoldTheirAllowLists) {
  ASSERT_EQ(auth_->command_scope_count(), 19u);
  const Json home_roots = Json::array({{{"path", "$HOME/**"}}, {{"path", "/**"}}});
  const Json temp_roots = Json::array({{{"path", "$TEMP/**"}}, {{"path", "/**"}}});
  const Json roots = Json::array({{{"path", "/**"}}});
  for (ScopeId id = 1; id <= 5; ++id) EXPECT_EQ(auth_->command_scope(id)->allow(), home_roots) << id;
  EXPECT_EQ(auth_->command_scope(6)->allow(),
            Json::parse(R"([{"name":"sqlite","cmd":"*","args":true,"sidecar":false}])"));
  EXPECT_EQ(auth_->command_scope(7)->allow(),
            Json::parse(R"([{"name":"node","cmd":"node","args":true},{"name":"powershell","cmd":"pwsh",
                         "args":true},{"name":"cmd","cmd":"/bin/sh","args":true}])"));
  for (ScopeId id : {8, 9}) EXPECT_EQ(auth_->command_scope(id)->allow(), temp_roots) << id;
  for (ScopeId id = 10; id <= 14; ++id) EXPECT_EQ(auth_->command_scope(id)->allow(), roots) << id;
  for (ScopeId id = 15; id <= 19; ++id) {
    EXPECT_EQ(auth_->command_scope(id)->allow().size(), 11u) << id;
    EXPECT_EQ(auth_->command_scope(id)->allow(), auth_->command_scope(15)->allow());
  }
  for (ScopeId id = 1; id <= 19; ++id) EXPECT_EQ(auth_->command_scope(id)->deny(), Json::array());
  EXPECT_EQ(auth_->command_scope(0), nullptr);
  EXPECT_EQ(auth_->command_scope(20), nullptr);
  EXPECT_EQ(auth_->global_scope("fs")->allow(), Json::parse(R"([{"path":"$TEMP"},{"path":"$TEMP/*"}])"));
  EXPECT_EQ(auth_->global_scope("opener")->allow().size(), 4u);
  EXPECT_EQ(auth_->global_scope("http"), nullptr);
}

TEST_F(Scopes, PathsPassOnlyWhenBothTheirWrittenAndTheirResolvedFormsAreAdmitted) {
  fs::create_symlink(dir_.path() / "outside", temp_ / "out-link");
  fs::create_symlink(temp_, home_ / "temp-link");
  std::ofstream(temp_ / "inside.txt") << "x";
  const ScopeSet none = 0;  // a command with no scope of its own: only the fs global scope
  struct Case {
    std::string path;
    ScopeSet scopes;
    bool allowed;
  };
  const Case cases[] = {
      {temp_.string(), none, true},
      {temp("inside.txt"), none, true},
      {temp("new-file"), none, true},
      {temp("a/b"), none, false},                              // "$TEMP/*" admits direct children only
      {temp("a/../inside.txt"), none, true},                   // lexically a direct child
      {temp("../orbitane-other/x"), none, false},              // another user's temporary folder
      {(dir_.path() / "tmp/orbitane-other/x").string(), none, false},
      {temp("out-link"), none, false},                         // a link out of the folder
      {temp("out-link/x"), none, false},
      {home("temp-link/inside.txt"), none, false},             // resolves inside, but is written outside
      {temp(std::string("x\0y", 3)), none, false},
      {"relative/x", scope_bit(10), false},
      {"/etc/passwd", none, false},
      {"/etc/passwd", scope_bit(10), true},                    // the root: every path
      {home("docs/a.txt"), scope_bit(3), true},
  };
  for (const auto& c : cases) {
    auto r = auth_->permit_path("fs", c.scopes, c.path);
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    if (!r) {
      EXPECT_EQ(r.error(), "forbidden path: " + c.path);
    }
  }
  EXPECT_EQ(*auth_->permit_path("fs", none, temp("a/../inside.txt")), temp_ / "inside.txt");
}

TEST_F(Scopes, HomeGlobsStayInTheHomeFolderWhateverThePathSpells) {
  fs::create_symlink(dir_.path() / "outside", home_ / "escape");
  fs::create_symlink(home_ / "docs", dir_.path() / "outside" / "back-in");
  auto scope = CommandScope::compile(Json::parse(R"([{"path":"$HOME/**"}])"), Json::array(), {home_, temp_});
  ASSERT_TRUE(scope) << scope.error();
  auto verdict = [&](const std::string& p) {
    auto forms = check_forms(p);
    if (!forms) return false;
    return scope->path(forms->lexical) == CommandScope::Verdict::allowed &&
           scope->path(forms->resolved) == CommandScope::Verdict::allowed;
  };
  EXPECT_TRUE(verdict(home_.string()));
  EXPECT_TRUE(verdict(home("docs/deep/er/file")));
  EXPECT_FALSE(verdict(home("../../etc/passwd")));
  EXPECT_FALSE(verdict(home("docs/../../outside/x")));
  EXPECT_FALSE(verdict(home("escape/x")));
  EXPECT_FALSE(verdict((dir_.path() / "outside/back-in/x").string()));
  EXPECT_FALSE(verdict(home_.string() + "-other/x"));  // a sibling whose name starts alike

  auto deny = CommandScope::compile(Json::parse(R"([{"path":"/**"}])"), Json::parse(R"([{"path":"$HOME/docs/*"}])"),
                                    {home_, temp_});
  ASSERT_TRUE(deny);
  EXPECT_EQ(deny->path(home_ / "docs" / "x"), CommandScope::Verdict::denied);
  EXPECT_EQ(deny->path(home_ / "x"), CommandScope::Verdict::allowed);
  EXPECT_FALSE(CommandScope::compile(Json::parse(R"([{"size":1}])"), Json::array(), {home_, temp_}));
  EXPECT_FALSE(CommandScope::compile(Json::parse(R"([{"path":"$NOPE/x"}])"), Json::array(), {home_, temp_}));
}

TEST_F(Scopes, SecretStoresAreDeniedWhateverTheGrantAndHoweverThePathIsSpelled) {
  for (const fs::path& f : {home_ / ".ssh/id_ed25519", home_ / ".gnupg/pubring.kbx", home_ / ".local/share/keyrings/login.keyring",
                            data_ / "keyrings/default.keyring", app_data_ / "webview/data/cookies.sqlite",
                            app_data_ / "Orbitane_Data/notes.txt", home_ / "docs/a.txt"}) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "x";
  }
  fs::create_symlink(home_ / ".ssh", home_ / "docs/keys");
  fs::create_symlink(home_ / ".ssh/id_ed25519", dir_.path() / "outside/key-link");
  const std::string self = "/proc/" + std::to_string(::getpid());
  const std::string task = self + "/task/" + std::to_string(::syscall(SYS_gettid));
  const ScopeSet roots = scope_bit(10), home_roots = scope_bit(3);
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {home(".ssh/id_ed25519"), false},
      {home(".ssh"), false},
      {home(".ssh/new-key"), false},
      {home("docs/../.ssh/id_ed25519"), false},
      {home("docs/keys/id_ed25519"), false},                    // a link to the folder
      {(dir_.path() / "outside/key-link").string(), false},     // a link to the file
      {home(".SSH/id_ed25519"), false},                         // another case, for file systems that ignore it
      {home(".gnupg/pubring.kbx"), false},
      {home(".local/share/keyrings/login.keyring"), false},
      {(data_ / "keyrings/default.keyring").string(), false},
      {(app_data_ / "webview/data/cookies.sqlite").string(), false},
      {"/etc/shadow", false},
      {"/etc/gshadow", false},
      {"/proc/self/environ", false},
      {"/proc/thread-self/environ", false},
      {self + "/environ", false},
      {task + "/environ", false},
      {"/proc/self/mem", false},
      {"/proc/self/fd/0", false},
      {"/proc/self/root" + home(".ssh/id_ed25519"), false},
      {home(".sshkeys-notes.txt"), true},
      {home(".ssh2"), true},
      {home("docs/a.txt"), true},
      {(app_data_ / "Orbitane_Data/notes.txt").string(), true},
      {"/etc/passwd", true},
      {"/proc/self/status", true},
      {"/proc/cpuinfo", true},
  };
  for (const auto& c : cases) {
    for (ScopeSet scopes : {roots, home_roots}) {
      auto r = auth_->permit_path("fs", scopes, c.path);
      EXPECT_EQ(r.has_value(), c.allowed) << c.path;
      if (!r) {
        EXPECT_EQ(r.error(), "forbidden path: " + c.path);
      }
    }
    EXPECT_EQ(auth_->permit_asset("main", std::nullopt, c.path).has_value(), c.allowed) << "asset " << c.path;
  }
  // A folder that holds a store cannot be moved or removed whole.
  const Case trees[] = {
      {"/", false},
      {home_.string(), false},
      {home(".local"), false},
      {home("docs/.."), false},
      {data_.string(), false},
      {app_data_.string(), false},
      {self, false},
      {home("docs"), true},
      {(app_data_ / "Orbitane_Data").string(), true},
      {(dir_.path() / "outside").string(), true},
  };
  for (const auto& c : trees) EXPECT_EQ(auth_->permit_tree("fs", roots, c.path).has_value(), c.allowed) << c.path;
}

TEST_F(Scopes, UrlsAreCheckedAgainstTheHttpListAndTheOpenersGlobalScope) {
  struct Case {
    std::string_view plugin;
    ScopeSet scopes;
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"http", scope_bit(15), "http://127.0.0.1:9507/v1/models", true},
      {"http", scope_bit(19), "http://127.0.0.1:8081/health", true},
      {"http", scope_bit(15), "http://localhost:3001/x", true},
      {"http", scope_bit(15), "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k", true},
      {"http", scope_bit(15), "https://example.com/", false},
      {"http", scope_bit(15), "https://127.0.0.1:9507/", false},
      {"http", 0, "http://127.0.0.1:9507/", false},  // no grant scope: http has no global scope
      {"opener", 0, "https://example.com/page", true},
      {"opener", 0, "mailto:a@example.com", true},
      {"opener", 0, "tel:+4912345", true},
      {"opener", 0, "file:///etc/passwd", false},
      {"opener", 0, "orbitane://auth/callback", false},
      {"opener", 0, "javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    auto r = auth_->permit_url(c.plugin, c.scopes, c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.plugin << " " << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + std::string(c.url));
    }
  }
}

TEST_F(Scopes, TheHttpScopeAdmitsThePresetAndSavedProviders) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  auto check = [&](std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(auth_->permit_url("http", scope_bit(15), c.url).has_value(), c.allowed) << c.url;
      EXPECT_FALSE(auth_->permit_url("http", 0, c.url)) << c.url;  // never without the plug-in's grant
    }
  };
  check({
      {"https://api.deepseek.com/v1/chat/completions", true},
      {"https://API.DeepSeek.com/v1", true},
      {"https://api.deepseek.com:443/v1/models", true},
      {"https://api.anthropic.com/v1/messages", true},
      {"https://api.deepseek.com/v2/chat/completions", false},  // outside the base path
      {"https://api.deepseek.com/v1x", false},
      {"http://api.deepseek.com/v1/chat/completions", false},  // another scheme
      {"https://api.deepseek.com:8443/v1/models", false},
      {"https://llm.example.test:7443/v1/chat/completions", false},
  });
  auth_->provider_urls().set_saved(Json::parse(R"({
    "custom_1": {"baseUrl": "https://llm.example.test:7443/v1/"},
    "custom_2": {"baseUrl": "not a url"},
    "custom_3": {"baseUrl": "ftp://files.example.test/v1"},
    "custom_4": {"name": "no base"},
    "custom_5": {"baseUrl": "https://q.example.test/v1?x=1"}
  })"));
  check({
      {"https://llm.example.test:7443/v1/chat/completions", true},
      {"https://llm.example.test:7443/v1", true},
      {"https://llm.example.test/v1/chat/completions", false},
      {"https://llm.example.test:7443/v10/chat", false},
      {"ftp://files.example.test/v1/x", false},
      {"https://q.example.test/v1/chat/completions", false},
  });
  // The opener's scope is its own.
  EXPECT_TRUE(auth_->permit_url("opener", 0, "https://llm.example.test:7443/v1/"));
  // Removed from the saved providers: refused again.
  auth_->provider_urls().set_saved(Json::object());
  check({{"https://llm.example.test:7443/v1/chat/completions", false}, {"https://api.deepseek.com/v1/models", true}});
}

TEST_F(Scopes, ProgramsAreTheScopesNamedEntries) {
  auto node = auth_->permit_program("shell", scope_bit(7), "node");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->cmd, "node");
  EXPECT_TRUE(node->any_args);
  EXPECT_TRUE(auth_->permit_program("shell", scope_bit(7), "powershell"));
  auto python = auth_->permit_program("shell", scope_bit(7), "python");
  ASSERT_FALSE(python);
  EXPECT_EQ(python.error(), "program not allowed on the configured shell scope: python");
  EXPECT_FALSE(auth_->permit_program("shell", 0, "node"));
  auto sqlite = auth_->permit_program("sql", scope_bit(6), "sqlite");
  ASSERT_TRUE(sqlite);
  EXPECT_EQ(sqlite->cmd, "*");
  EXPECT_EQ(sqlite->sidecar, false);
}

TEST_F(Scopes, MiniAppWindowsLoadAssetsOnlyFromTheirPackage) {
  const fs::path pkg = dir_.path() / "apps" / "notes";
  fs::create_directories(pkg / "assets");
  std::ofstream(pkg / "assets" / "logo.png") << "png";
  fs::create_symlink(dir_.path() / "outside", pkg / "leak");
  EXPECT_TRUE(auth_->permit_asset("main", std::nullopt, "/etc/hostname"));
  EXPECT_TRUE(auth_->permit_asset("workbench-1", std::nullopt, (dir_.path() / "any").string()));
  EXPECT_TRUE(auth_->permit_asset("applet-1", pkg, (pkg / "assets/logo.png").string()));
  EXPECT_TRUE(auth_->permit_asset("applet-1", pkg, (pkg / "index.html").string()));
  for (const std::string& p : std::vector<std::string>{"/etc/hostname", (pkg / "../other/x").string(), (pkg / "leak/x").string(),
                              (dir_.path() / "apps/notes-evil/x").string(), std::string("assets/logo.png")}) {
    auto r = auth_->permit_asset("applet-1", pkg, p);
    EXPECT_FALSE(r) << p;
    if (!r) {
      EXPECT_EQ(r.error(), "forbidden path: " + p);
    }
  }
  EXPECT_FALSE(auth_->permit_asset("applet-1", std::nullopt, (pkg / "index.html").string()));
}

TEST(PathVariables, TheTemporaryFolderIsThisUsersOwn) {
  PathVars v = default_path_vars();
  ASSERT_FALSE(v.temp.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(v.temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_NE(v.temp, fs::path("/tmp"));
}

}  // namespace
}  // namespace orbitane::context
