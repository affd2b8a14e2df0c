// Icons of files as PNG files: where they go, what they are named, and the icon theme's icons.
#include "desktop/app_icon.hpp"

#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "platform/linux/file_icons.hpp"
#include "platform/sim/file_icons.hpp"
#include "support/stdout_capture.hpp"
#include "support/pe_maker.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::desktop {
namespace {
namespace fs = std::filesystem;

// Width, height and whether it has an alpha channel.
std::tuple<int, int, bool> png_shape(const fs::path& p) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(p.c_str(), nullptr);
  // A file that can't be loaded gives zeros, so a comparison with the wanted shape fails with a
  // readable message instead of a crash.
  if (!pix) return {0, 0, false};
  auto shape = std::make_tuple(gdk_pixbuf_get_width(pix), gdk_pixbuf_get_height(pix), gdk_pixbuf_get_has_alpha(pix) != 0);
  g_object_unref(pix);
  return shape;
}

class AppIconTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::StdoutCapture out;
};

TEST_F(AppIconTest, AMissingDocumentGetsItsTypesIconFromTheTheme) {
  auto icons = platform::make_linux_file_icons();
  const fs::path pdf = dir / "docs" / "report.pdf";  // does not exist
  auto r = get_app_icon(*icons, dir / "data", {.file_path = pdf.string()});
  ASSERT_TRUE(r) << r.error();
  const fs::path png = r->get<std::string>();
  // With no output folder, root or project folder in the request, the icon goes to the common
  // project below the data folder.
  EXPECT_EQ(png.parent_path(), dir / "data" / "Orbitane_Data" / "flows" / "common" / "apps");
  EXPECT_EQ(png.filename(), icon_file_name(pdf));
  EXPECT_TRUE(png.filename().string().starts_with("report-"));
  EXPECT_EQ(png_shape(png), std::make_tuple(256, 256, true));
  EXPECT_EQ(out.count("[AppIcon] File is missing; icon chosen by its name"), 1u);

  // A desktop entry's own icon, here an image file of another size.
  const fs::path image = dir / "logo.png";
  // The logo is 48 x 48 without alpha, so the 256 x 256 shape with alpha expected below can't come
  // from copying the file; it has to be scaled and converted.
  GdkPixbuf* small = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 48, 48);
  gdk_pixbuf_fill(small, 0x336699ff);
  gdk_pixbuf_save(small, image.c_str(), "png", nullptr, nullptr);
  g_object_unref(small);
  const fs::path entry = dir / "tool.desktop";
  // Two traps for the parser: an Icon key in another group that stands first, and blanks around
  // the equals sign. Taking the first Icon line would yield the name wrong instead of the image.
  std::ofstream(entry) << "[Desktop Action x]\nIcon=wrong\n[Desktop Entry]\nName=Tool\nIcon = " << image.string() << "\n";
  auto e = get_app_icon(*icons, dir / "data", {.file_path = entry.string(), .output_dir = (dir / "out").string()});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(fs::path(e->get<std::string>()).parent_path(), dir / "out");
  EXPECT_EQ(png_shape(e->get<std::string>()), std::make_tuple(256, 256, true));
}

// A 32 x 32 PNG of one colour and alpha, as bytes.
std::string png_bytes(guint32 rgba) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(pix, rgba);
  gchar* buf = nullptr;
  gsize len = 0;
  // gdk-pixbuf allocates the buffer. It is copied with its explicit length, because PNG data
  // contains NUL bytes, and then released with g_free.
  gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", nullptr, nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pix);
  return out;
}

// A program with one icon group of a 16 x 16 and a 32 x 32 icon.
std::string program_with_icon(const std::string& png32) {
  // Builds one 14-byte entry of an icon group: width, height, colour count and a reserved byte,
  // then planes 1 and 32 bits per pixel as 16-bit values, the image's size in 32 bits and its
  // resource id in 16. Numbers are little-endian, so id 2 ends the entry as 02 00.
  auto entry = [](unsigned char size, std::uint32_t bytes, std::uint16_t id) {
    std::string e{static_cast<char>(size), static_cast<char>(size), 0, 0, 1, 0, 32, 0};
    for (int s = 0; s < 32; s += 8) e += static_cast<char>((bytes >> s) & 0xff);
    e += static_cast<char>(id & 0xff);
    e += static_cast<char>(id >> 8);
    return e;
  };
  const std::string png16 = png_bytes(0x00ff00ff);
  // The group's header is three 16-bit values: reserved 0, type 1 for icons and a count of 2,
  // which must match the entries appended next. The length is given because the literal begins
  // with a NUL.
  std::string group("\0\0\1\0\2\0", 6);
  group += entry(16, static_cast<std::uint32_t>(png16.size()), 1) + entry(32, static_cast<std::uint32_t>(png32.size()), 2);
  // Type 3 is a single icon image and type 14 the group that lists such images. The names 1 and 2
  // must equal the ids in the group's entries, which is how an entry finds its image.
  return test::make_pe({{.type = 3, .name = 1, .data = png16}, {.type = 3, .name = 2, .data = png32}, {.type = 14, .name = 1, .data = group}});
}

TEST_F(AppIconTest, AProgramsOwnIconIsTheLargestOfItsGroupAndOpaqueWithoutAlpha) {
  auto icons = platform::make_linux_file_icons();
  const fs::path exe = dir / "App.exe";
  std::ofstream(exe, std::ios::binary) << program_with_icon(png_bytes(0xff000000));  // red, alpha 0 throughout
  auto r = get_app_icon(*icons, dir / "data", {.file_path = exe.string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(out.count("[AppIcon] Icon of the program's own resources"), 1u);
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(r->get<std::string>().c_str(), nullptr);
  ASSERT_NE(pix, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pix), 256);
  // Pixels are stored as red, green, blue, alpha. The source image has alpha 0 everywhere, which
  // is taken as having no alpha at all; kept as it was, the icon would be invisible.
  const guchar* px = gdk_pixbuf_get_pixels(pix);
  EXPECT_EQ(px[0], 255);  // red: the 32 x 32 icon, not the green 16 x 16 one
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[3], 255);  // opaque
  g_object_unref(pix);
}

TEST_F(AppIconTest, NamesFoldersAndReuse) {
  platform::SimFileIcons icons;
  const AppIconRequest a{.file_path = "/opt/one/setup.exe", .custom_root = (dir / "root").string(), .project_folder_name = "p1"};
  auto first = get_app_icon(icons, dir / "data", a);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::path(first->get<std::string>()).parent_path(), dir / "root" / "flows" / "p1" / "apps");
  EXPECT_EQ(get_app_icon(icons, dir / "data", a), first);  // reused, not extracted again
  EXPECT_EQ(icons.calls().size(), 1u);
  // Another program of the same name keeps its own icon.
  auto other = get_app_icon(icons, dir / "data", {.file_path = "/opt/two/setup.exe", .custom_root = a.custom_root, .project_folder_name = "p1"});
  ASSERT_TRUE(other);
  // Both programs are called setup.exe and share one apps folder, so the icon's name must depend
  // on the whole path and not on the file name alone; otherwise the second request would reuse the
  // first one's icon.
  EXPECT_NE(*other, *first);
  // A leading dot does not start an extension, so .hidden stays whole before the dash. A path
  // without a file name falls back to app.
  EXPECT_EQ(icon_file_name("/x/.hidden").substr(0, 8), ".hidden-");
  EXPECT_TRUE(icon_file_name("/").starts_with("app-"));

  // The project folder must be one plain path component: separators of either kind and the dot
  // names are refused, and the error repeats the name as it was given.
  for (const char* bad : {"../x", "a/b", ".", "..", "", "a\\b"}) {
    auto r = get_app_icon(icons, dir / "data", {.file_path = "/opt/a.exe", .project_folder_name = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("Invalid project folder name: ") + bad);
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  icons.set_failure("type_icon", "no icon");
  // The caller gets the path it asked about; the icon source's own text, no icon, is not passed
  // on.
  EXPECT_EQ(get_app_icon(icons, dir / "data", {.file_path = "/opt/b.exe"}).error(), "Failed to get icon for path: /opt/b.exe");
}

}  // namespace
}  // namespace orbitane::desktop
