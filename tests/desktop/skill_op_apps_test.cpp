// app_catalogue, app_lookup and app_remove over fixture desktop entries, with stand-ins for
// dpkg-query, apt-get, pkexec, flatpak and snap on the op's search path (nothing real is asked or
// removed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "skill_op_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;
using test_ops::read_file;
using test_ops::write_file;

class Apps : public test_ops::OpsTest {
 protected:
  fs::path user, sys, flatpak, snap;

  // The op finds these scripts through the search path, so a file's name decides which program it
  // replaces.
  void tool(const std::string& name, const std::string& body) {
    write_file(home / "bin" / name, "#!/bin/sh\n" + body);
    ::chmod((home / "bin" / name).c_str(), 0755);
  }
  void entry(const fs::path& dir, const std::string& file, const std::string& body) {
    write_file(dir / file, "[Desktop Entry]\nType=Application\n" + body);
  }

  void SetUp() override {
    // Has to run first: the lines below fill in the env and home of the base fixture.
    OpsTest::SetUp();
    user = home / ".local/share/applications";
    sys = home / "usr/share/applications";
    flatpak = home / "flatpak/exports/share/applications";
    snap = home / "snapd/desktop/applications";
    // The order is the precedence: the user's folder comes first, so its entry wins over a system
    // entry of the same file name.
    env.places.application_dirs = {user, sys, flatpak, snap};
    env.places.search_path = (home / "bin").string() + ":/usr/bin:/bin";

    entry(sys, "org.gnome.Calculator.desktop",
          "Name=Calculator\nName[zh_CN]=计算器\nKeywords=calc;math;\nKeywords[zh_CN]=算术;\nExec=gnome-calculator\n");
    entry(sys, "qq.desktop", "Name=QQ\nExec=/opt/qq/qq %U\n");
    entry(sys, "qqmusic.desktop", "Name=QQMusic\nExec=/opt/qqmusic/qqmusic\n");
    entry(sys, "base.desktop", "Name=Base Tools\nExec=basetool\n");
    entry(sys, "bigsuite.desktop", "Name=Big Suite\nExec=bigsuite\n");
    entry(sys, "hidden-by-user.desktop", "Name=Shadowed\nExec=shadowed\n");
    // Lies in a subfolder; the folder becomes part of the id, giving kde-konsole.
    entry(sys, "kde/konsole.desktop", "Name=Konsole\nExec=konsole\n");
    entry(sys, "settings.desktop", "Name=Settings Daemon\nNoDisplay=true\nExec=sd\n");
    // Has the same file name as the system's entry above and marks it Hidden, which takes the
    // application out of the menus for this user.
    entry(user, "hidden-by-user.desktop", "Name=Shadowed\nHidden=true\n");
    entry(user, "mytool.desktop", "Name=My Tool\nExec=/home/me/Apps/MyTool.AppImage\n");
    entry(flatpak, "org.example.MusicPlayer.desktop", "Name=Music Player\nExec=/usr/bin/flatpak run org.example.MusicPlayer\n");
    entry(snap, "spotify_spotify.desktop", "Name=Spotify\nExec=/snap/bin/spotify\n");

    // dpkg's database: package, version, essential, priority, owned desktop file.
    const auto db = home / "dpkg.db";
    std::string rows;
    for (auto [pkg, ess, prio, file] : std::initializer_list<std::array<std::string, 4>>{
             {"gnome-calculator", "no", "optional", (sys / "org.gnome.Calculator.desktop").string()},
             {"qq", "no", "optional", (sys / "qq.desktop").string()},
             {"qqmusic", "no", "optional", (sys / "qqmusic.desktop").string()},
             {"basetool", "yes", "required", (sys / "base.desktop").string()},
             {"bigsuite", "no", "optional", (sys / "bigsuite.desktop").string()}}) {
      rows += pkg + "\t1.0\t" + ess + "\t" + prio + "\t" + file + "\n";
    }
    write_file(db, rows);
    const std::string d = db.string();
    // -S looks for the owner of a file in column 5, and -W prints a package's fields with its
    // state. awk exits with 1 when no row matched, as the real tool fails for an unknown file or
    // package. After a removal, -W therefore fails for that package.
    tool("dpkg-query",
         "case \"$1\" in\n"
         "-S) awk -F'\\t' -v f=\"$3\" '$5==f {print $1\": \"f; n=1} END {exit !n}' '" + d + "';;\n"
         "-W) awk -F'\\t' -v p=\"$4\" '$1==p {printf \"%s\\t%s\\t%s\\t%s\\tinstall ok installed\\n\",$1,$2,$3,$4; n=1} END {exit !n}' '" + d + "';;\n"
         "esac\n");
    const std::string h = home.path().string();
    // With -s it only lists what would go: the package itself and, if the file cascade exists, the
    // lines in it. Otherwise it drops the package's row from dpkg.db, by way of a second file
    // because awk cannot write to the file it is reading. Both forms expect the package as the
    // third argument.
    tool("apt-get",
         "echo \"apt-get $*\" >> '" + h + "/tools.log'\n"
         "if [ \"$1\" = -s ]; then echo \"Remv $3 [1.0]\"; [ -f '" + h + "/cascade' ] && cat '" + h + "/cascade'; exit 0; fi\n"
         "p=\"$3\"; awk -F'\\t' -v p=\"$p\" '$1!=p' '" + d + "' > '" + d + ".new' && mv '" + d + ".new' '" + d + "'\n");
    // With the file deny present it exits with 126, which pkexec uses when the user dismisses the
    // password dialog. Otherwise it runs the given command, so a removal leaves a pkexec line and
    // an apt-get line in the log.
    tool("pkexec", "echo \"pkexec $*\" >> '" + h + "/tools.log'\n[ -f '" + h + "/deny' ] && exit 126\nexec \"$@\"\n");
    // An application counts as installed while its marker file exists: info tests for the file and
    // uninstall deletes it. The id is the second argument of info but the fourth of uninstall,
    // after the two options.
    tool("flatpak", "echo \"flatpak $*\" >> '" + h + "/tools.log'\n"
                    "case \"$1\" in info) [ -f '" + h + "/flatpak.'\"$2\" ];; uninstall) rm '" + h + "/flatpak.'\"$4\";; esac\n");
    write_file(home / "flatpak.org.example.MusicPlayer", "");
  }

  std::string log() { return fs::exists(home / "tools.log") ? read_file(home / "tools.log") : ""; }
};

TEST_F(Apps, TheCatalogueHoldsEachIdOnceWithItsNamesKeywordsAndSource) {
  auto r = test_ops::run(env, "app_catalogue", Json());
  std::map<std::string, OrderedJson> by_id;
  for (const auto& a : r["apps"]) by_id[a["id"].get<std::string>()] = a;
  // The map merges equal ids, so an id listed twice would leave it smaller than the count.
  EXPECT_EQ(r["count"], by_id.size());
  ASSERT_TRUE(by_id.contains("org.gnome.Calculator"));
  const auto& calc = by_id["org.gnome.Calculator"];
  EXPECT_EQ(calc["names"]["zh_CN"], "计算器");
  // Keywords of all languages go into one list, the untranslated ones first, so that a search in
  // either language can match.
  EXPECT_EQ(calc["keywords"], OrderedJson::array({"calc", "math", "算术"}));
  EXPECT_EQ(calc["source"], "system");
  EXPECT_TRUE(by_id.contains("kde-konsole"));
  EXPECT_EQ(by_id["mytool"]["source"], "user");
  EXPECT_EQ(by_id["org.example.MusicPlayer"]["source"], "flatpak");
  EXPECT_EQ(by_id["spotify_spotify"]["source"], "snap");
  EXPECT_FALSE(by_id.contains("settings")) << "NoDisplay entries are not in the menus";
  EXPECT_FALSE(by_id.contains("hidden-by-user")) << "the user's Hidden entry removes the system's";
}

TEST_F(Apps, ALookupNamesTheOwnerAndAnAmbiguousOneListsEveryCandidate) {
  struct Case {
    std::string name, status, kind, package;
  };
  // The same application is found by its translated name, in another letter case and by its
  // package name. An .exe ending is ignored, so qq.exe finds QQ. The kind follows from where the
  // entry lies or what it runs, and for an AppImage the package is the path of the file.
  const Case cases[] = {
      {"计算器", "found", "dpkg", "gnome-calculator"},
      {"calculator", "found", "dpkg", "gnome-calculator"},
      {"gnome-calculator", "found", "dpkg", "gnome-calculator"},
      {"QQ", "found", "dpkg", "qq"},  // exactly QQ: QQMusic is not a candidate
      {"qq.exe", "found", "dpkg", "qq"},
      {"Spotify", "found", "snap", "spotify"},
      {"Music Player", "found", "flatpak", "org.example.MusicPlayer"},
      {"My Tool", "found", "appimage", "/home/me/Apps/MyTool.AppImage"},
      {"nothing-like-it", "not_found", "", ""},
  };
  for (const auto& c : cases) {
    auto r = test_ops::run(env, "app_lookup", {{"name", c.name}});
    EXPECT_EQ(r["status"], c.status) << c.name << " " << r.dump();
    // A lookup that found nothing has no candidate to compare.
    if (c.status != "found") continue;
    ASSERT_EQ(r["candidates"].size(), 1u) << c.name;
    EXPECT_EQ(r["candidates"][0]["kind"], c.kind) << c.name;
    EXPECT_EQ(r["candidates"][0]["package"], c.package) << c.name;
    EXPECT_TRUE(r["exact"].get<bool>()) << c.name;
  }
  // "music" is part of both QQMusic and Music Player but is the whole name of neither, so no
  // candidate is preferred and both are listed.
  auto music = test_ops::run(env, "app_lookup", {{"name", "music"}});
  EXPECT_EQ(music["status"], "ambiguous");
  EXPECT_FALSE(music["exact"].get<bool>());
  ASSERT_EQ(music["candidates"].size(), 2u);
  EXPECT_EQ(music["message"], "「music」匹配到多个应用: QQMusic (qqmusic), Music Player (org.example.MusicPlayer)。请指明要卸载哪一个。");
}

TEST_F(Apps, RemovalRefusesEssentialPackagesAndCascadesBeforeAnyPasswordIsAsked) {
  // basetool is marked essential in dpkg.db, and its priority is required.
  auto essential = test_ops::run(env, "app_remove", {{"kind", "dpkg"}, {"package", "basetool"}});
  EXPECT_EQ(essential["status"], "refused");
  // pkexec is what asks for the password, so its absence from the log shows that the refusal came
  // first.
  EXPECT_EQ(log().find("pkexec"), std::string::npos);

  // These lines join the simulated removal's output, as if two more packages depended on bigsuite.
  // The refusal names them without their versions.
  write_file(home / "cascade", "Remv bigsuite-data [1.0]\nRemv libbig1 [1.0]\n");
  auto cascade = test_ops::run(env, "app_remove", {{"kind", "dpkg"}, {"package", "bigsuite"}});
  EXPECT_EQ(cascade["status"], "refused");
  EXPECT_EQ(cascade["message"], "拒绝卸载：卸载「bigsuite」还会删除其他软件包: bigsuite-data, libbig1");
  EXPECT_EQ(log().find("pkexec"), std::string::npos);
  fs::remove(home / "cascade");

  // A name starting with a dash would reach apt-get as an option. It is rejected as an error and
  // not as a status, so the op is called directly here and its result tested.
  auto bad = desktop_skill_op(env, "app_remove", {{"kind", "dpkg"}, {"package", "-y qq"}});
  EXPECT_FALSE(bad);
}

TEST_F(Apps, RemovalRunsThroughPkexecAfterAPlanAndIsCheckedAfterwards) {
  // A dry run does the checks and returns the list of packages and the exact command, but does not
  // call pkexec.
  auto plan = test_ops::run(env, "app_remove", {{"kind", "dpkg"}, {"package", "qq"}, {"dryRun", true}});
  EXPECT_EQ(plan["status"], "planned");
  EXPECT_EQ(plan["removes"], OrderedJson::array({"qq"}));
  EXPECT_EQ(plan["command"], "pkexec " + (home / "bin/apt-get").string() + " remove -y qq");
  EXPECT_EQ(log().find("pkexec"), std::string::npos);

  // The user dismisses the password dialog: this is reported as cancelled, apart from a failure,
  // and qq stays installed for the next step.
  write_file(home / "deny", "");
  auto denied = test_ops::run(env, "app_remove", {{"kind", "dpkg"}, {"package", "qq"}});
  EXPECT_EQ(denied["status"], "cancelled");
  fs::remove(home / "deny");

  auto done = test_ops::run(env, "app_remove", {{"kind", "dpkg"}, {"package", "qq"}});
  EXPECT_EQ(done["status"], "removed") << done.dump();
  EXPECT_NE(log().find("pkexec " + (home / "bin/apt-get").string() + " remove -y qq"), std::string::npos);
  // The tab ends the package column, so this search finds qq alone and not qqmusic, which has to
  // remain.
  EXPECT_EQ(read_file(home / "dpkg.db").find("qq\t"), std::string::npos);
  EXPECT_NE(read_file(home / "dpkg.db").find("qqmusic\t"), std::string::npos);

  auto fp = test_ops::run(env, "app_remove", {{"kind", "flatpak"}, {"package", "org.example.MusicPlayer"}});
  EXPECT_EQ(fp["status"], "removed") << fp.dump();
  EXPECT_NE(log().find("flatpak uninstall -y --noninteractive org.example.MusicPlayer"), std::string::npos);

  // An AppImage: only one in the home folder, and only that file.
  write_file(home / "Apps/Tool.AppImage", "ELF");
  // The path is refused for lying outside the home folder; no such file has to exist for that.
  auto outside = test_ops::run(env, "app_remove", {{"kind", "appimage"}, {"package", "/usr/bin/Tool.AppImage"}});
  EXPECT_EQ(outside["status"], "refused");
  auto image = test_ops::run(env, "app_remove", {{"kind", "appimage"}, {"package", (home / "Apps/Tool.AppImage").string()}});
  EXPECT_EQ(image["status"], "removed");
  EXPECT_FALSE(fs::exists(home / "Apps/Tool.AppImage"));
}

}  // namespace
}  // namespace orbitane::desktop

namespace orbitane::desktop {
namespace {

// The default for a type: the user's mimeapps.list first (its first installed entry), then the
// application folders' lists, then any application that lists the type.
TEST(DefaultApp, TheUsersChoiceThenTheSystemsThenAnyApplicationOfTheType) {
  test::TempDir home;
  SkillOpEnv env = test_ops::env_in(home.path());
  const fs::path user = home / ".local/share/applications", sys = home / "usr/share/applications";
  // The user's folder comes first here as well; the system folder also holds the list used in the
  // second step.
  env.places.application_dirs = {user, sys};
  auto entry = [](const fs::path& file, const std::string& name, const std::string& types) {
    write_file(file, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=x\nMimeType=" + types + "\n");
  };
  entry(sys / "org.example.Editor.desktop", "Editor", "text/plain;text/x-c;");
  // Editor and Writer both take text/plain, so the answer shows which rule decided. Each step
  // below adds a stronger rule to the files already there.
  entry(sys / "writer.desktop", "Writer", "text/plain;application/rtf;");
  entry(sys / "viewer.desktop", "Viewer", "image/png;");
  auto ask = [&](const std::string& type) { return test_ops::run(env, "default_app", {{"mimeType", type}}); };

  EXPECT_EQ(ask("text/plain")["id"], "org.example.Editor") << "no list: the first application of the type";
  write_file(sys / "defaults.list", "[Default Applications]\ntext/plain=writer.desktop\n");
  EXPECT_EQ(ask("text/plain")["id"], "writer");
  // Viewer is only an added association, not a default, so it is not chosen. The first default
  // names an entry that is not installed and is skipped, which leaves Editor, ahead of the system
  // list's Writer.
  write_file(home / ".config/mimeapps.list",
             "[Added Associations]\ntext/plain=viewer.desktop;\n"
             "[Default Applications]\ntext/plain=uninstalled.desktop;org.example.Editor.desktop;\n");
  auto r = ask("text/plain");
  EXPECT_EQ(r["status"], "found");
  EXPECT_EQ(r["id"], "org.example.Editor");
  EXPECT_EQ(r["name"], "Editor");
  EXPECT_EQ(r["file"], (sys / "org.example.Editor.desktop").string());
  // A well-formed type that no application handles is an ordinary answer, not an error.
  EXPECT_EQ(ask("application/x-nothing")["status"], "not_found");
  // "plain" has no slash and so is no MIME type; the op fails instead of answering not_found.
  EXPECT_FALSE(desktop_skill_op(env, "default_app", {{"mimeType", "plain"}}));
}

}  // namespace
}  // namespace orbitane::desktop
