// The file icons' contract (platform/file_icons.hpp), held by the icon theme and by the stand-in
// alike: every icon comes as an RGBA PNG of the size asked, and what names no icon or no image is
// an error with nothing written.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux/file_icons.hpp"
#include "platform/sim/file_icons.hpp"
#include "support/temp_dir.hpp"

namespace orbitane::platform {
namespace {

namespace fs = std::filesystem;

struct SimKind {
  std::shared_ptr<FileIcons> make() { return make_sim_file_icons(); }
};
struct LinuxKind {
  std::shared_ptr<FileIcons> make() { return make_linux_file_icons(); }
};

// The width, height and channels of a PNG file; zeros when it is none.
struct Shape {
  int width = 0, height = 0, channels = 0;
  bool operator==(const Shape&) const = default;
};
Shape shape_of(const fs::path& png) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pix) return {};
  Shape s{gdk_pixbuf_get_width(pix), gdk_pixbuf_get_height(pix), gdk_pixbuf_get_n_channels(pix)};
  g_object_unref(pix);
  return s;
}

// The bytes of a 3 x 2 PNG without alpha.
std::string small_png(const fs::path& dir) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pix, 0x2040a0ff);
  const fs::path f = dir / "small.png";
  EXPECT_TRUE(gdk_pixbuf_save(pix, f.c_str(), "png", nullptr, nullptr));
  g_object_unref(pix);
  std::ifstream in(f, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Kind>
class FileIconsContract : public ::testing::Test {
 protected:
  Kind kind_;
  std::shared_ptr<FileIcons> icons_ = kind_.make();
  test::TempDir dir_;
};

using Kinds = ::testing::Types<SimKind, LinuxKind>;
TYPED_TEST_SUITE(FileIconsContract, Kinds);

// A file's type by its contents, a missing file's by its name, an image file by path, image bytes:
// each at the sizes asked.
TYPED_TEST(FileIconsContract, IconsComeAsRgbaPngsOfTheSizeAsked) {
  FileIcons& icons = *this->icons_;
  const fs::path& dir = this->dir_.path();
  std::ofstream(dir / "notes.txt") << "plain text\n";
  const std::string png = small_png(dir);
  for (int size : {16, 48}) {
    SCOPED_TRACE(size);
    const fs::path out = dir / ("icon" + std::to_string(size) + ".png");
    const Shape want{size, size, 4};
    auto typed = icons.write_type_icon(dir / "notes.txt", size, out);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(shape_of(out), want);
    auto named_type = icons.write_type_icon(dir / "missing.pdf", size, out);
    ASSERT_TRUE(named_type) << named_type.error();
    EXPECT_EQ(shape_of(out), want);
    auto by_path = icons.write_named_icon((dir / "small.png").string(), size, out);
    ASSERT_TRUE(by_path) << by_path.error();
    EXPECT_EQ(shape_of(out), want);
    auto bytes = icons.write_image_icon(png, size, out);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(shape_of(out), want);
  }
}

TYPED_TEST(FileIconsContract, WhatNamesNoImageIsAnErrorAndWritesNothing) {
  FileIcons& icons = *this->icons_;
  const fs::path& dir = this->dir_.path();
  const fs::path out = dir / "icon.png";
  EXPECT_FALSE(icons.write_named_icon((dir / "gone.png").string(), 32, out));
  EXPECT_FALSE(icons.write_image_icon("not an image at all", 32, out));
  EXPECT_FALSE(icons.write_image_icon("", 32, out));
  EXPECT_FALSE(fs::exists(out));
  std::ofstream(dir / "notes.txt") << "plain text\n";
  EXPECT_FALSE(icons.write_type_icon(dir / "notes.txt", 32, dir / "no-folder" / "icon.png"));
}

}  // namespace
}  // namespace orbitane::platform
