/*
 * Exercises the reading of desktop entry files at three levels: key lookup in the text, splitting
 * of an Exec line into arguments, and resolving that line to a program path. The last level works
 * on real files in a temporary directory and on the PATH of the process.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/desktop_entry.hpp"
#include "support/temp_dir.hpp"

namespace orbitane {
namespace {
namespace fs = std::filesystem;
namespace de = desktop_entry;

TEST(DesktopEntry, ValuesOfTheMainGroup) {
  const std::string text =
      "# comment\n[Other Group]\nExec=wrong\n[Desktop Entry]\nName=App\nName[de]=Anw\n Exec = "
      "\"/opt/my app/run\" --x %f\r\nIcon=a\\sb\\\\c\n";
  EXPECT_EQ(de::value(text, "Name"), "App");
  EXPECT_EQ(de::value(text, "Name[de]"), "Anw");
  EXPECT_EQ(de::value(text, "Exec"), "\"/opt/my app/run\" --x %f");
  EXPECT_EQ(de::value(text, "Icon"), "a b\\c");
  EXPECT_EQ(de::value(text, "Missing"), std::nullopt);
  EXPECT_EQ(de::value("Exec=x\n", "Exec"), std::nullopt);  // no group
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A repeated key keeps its first value, so "Second" does not appear.
  EXPECT_EQ(de::group(text + "Name=Second\n"),
            (Pairs{{"Name", "App"}, {"Name[de]", "Anw"}, {"Exec", "\"/opt/my app/run\" --x %f"}, {"Icon", "a b\\c"}}));
}

TEST(DesktopEntry, ExecArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*de::exec_arguments("prog  a \"b c\" %U"), (V{"prog", "a", "b c", "%U"}));
  EXPECT_EQ(*de::exec_arguments(R"("/x/a \"q\" \$ \\ \`" "")"), (V{"/x/a \"q\" $ \\ `", ""}));
  EXPECT_FALSE(de::exec_arguments("\"open"));
}

TEST(DesktopEntry, ExecTargetLooksUpThePath) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
  fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
  // Created without an execute bit, so the PATH search must pass over it.
  std::ofstream(dir / "bin" / "noexec") << "";
  auto entry = [&](const std::string& name, const std::string& exec) {
    std::ofstream(dir / name) << "[Desktop Entry]\nType=Application\nExec=" << exec << "\n";
    return dir / name;
  };
  // PATH belongs to the whole process, so it is put back at the end. The checks in between are
  // EXPECTs, which do not return early and skip that step.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  EXPECT_EQ(de::exec_target(entry("a.desktop", "tool --go %f")), (dir / "bin" / "tool").string());
  // An absolute path is returned without a PATH search, and the test creates no such file.
  EXPECT_EQ(de::exec_target(entry("b.desktop", "\"/opt/My App/run\" %u")), "/opt/My App/run");
  EXPECT_EQ(de::exec_target(entry("c.desktop", "noexec")), std::nullopt);
  EXPECT_EQ(de::exec_target(entry("d.desktop", "missing-program")), std::nullopt);
  EXPECT_EQ(de::exec_target(dir / "none.desktop"), std::nullopt);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace orbitane
