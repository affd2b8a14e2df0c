/*
 * Checks the reading of Windows image resources and the version test built on it, using images
 * made in memory. file_version_string turns a file into a version text, and meets_minimum_version
 * judges that text. Damaged or missing input becomes "unknown", which never meets the minimum.
 */
#include <gtest/gtest.h>

#include "core/pe_resources.hpp"
#include "engine_fixture.hpp"
#include "engines/directml.hpp"
#include "support/pe_maker.hpp"

namespace orbitane::engines {
namespace {
using test_support::write_file;

TEST(PeVersion, CraftedImages) {
  test::TempDir t;
  struct Case {
    std::string name;
    std::string image;
    std::string version;
    bool passes;
  } cases[] = {
      {"old.dll", test::make_versioned_pe(1, 7, 9, 0), "1.7.9.0", false},
      {"new.dll", test::make_versioned_pe(1, 15, 1, 0), "1.15.1.0", true},
      {"two.dll", test::make_versioned_pe(2, 0, 0, 0), "2.0.0.0", true},
      {"plain.dll", test::make_pe({}), "unknown", false},
      {"icon-only.dll", test::make_pe({{pe::kRtIcon, 1, 0x409, "icon bytes"}}), "unknown", false},
      {"bad-signature.dll", test::make_pe({{pe::kRtVersion, 1, 0x409, std::string(92, '\0')}}), "unknown", false},
      {"text.dll", "not an image at all", "unknown", false},
      {"cut.dll", test::make_versioned_pe(1, 15, 1, 0).substr(0, 0x220), "unknown", false},
  };
  for (const auto& c : cases) {
    write_file(t / c.name, c.image);
    EXPECT_EQ(file_version_string(t / c.name), c.version) << c.name;
    EXPECT_EQ(meets_minimum_version(c.version), c.passes) << c.name;
  }
  EXPECT_EQ(file_version_string(t / "missing.dll"), "unknown");
}

// Parts are compared as numbers: 15 is above 8 although "15" sorts before "8" as text, and "08"
// equals 8. Text after the minor number's digits is ignored, but a minor number must be there, so
// even "2" is refused.
TEST(PeVersion, MinimumVersionTexts) {
  for (const char* yes : {"1.8.0.0", "1.15.2.0", "1.08", "3.0.0.0", "+1.8", "1.8-rc1", "1.9+build"}) {
    EXPECT_TRUE(meets_minimum_version(yes)) << yes;
  }
  for (const char* no : {"1.7.9.0", "0.9", "1.x", "1", "unknown", "2", "", "1.", "-1.9"}) {
    EXPECT_FALSE(meets_minimum_version(no)) << no;
  }
}

TEST(PeResources, TheTreeListsEveryResourceWithItsBytes) {
  auto res = pe::Resources::from_bytes(test::make_pe({
      {pe::kRtIcon, 1, 0x409, "first icon"},
      {pe::kRtIcon, 2, 0x409, "second"},
      {pe::kRtGroupIcon, 7, 0x804, "group"},
  }));
  ASSERT_TRUE(res) << res.error();
  auto icons = res->of_type(pe::kRtIcon);
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(res->bytes(*icons[1]), "second");
  auto groups = res->of_type(pe::kRtGroupIcon);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->name.number, 7);
  EXPECT_EQ(groups[0]->language, 0x804);
  EXPECT_EQ(res->bytes(*groups[0]), "group");
}

TEST(PeResources, HostileOffsetsAreRefused) {
  std::string img = test::make_versioned_pe(1, 15, 1, 0);
  // The leaf's data size (at the section start + 0x48 + 4) made to run past the file.
  std::string big = img;
  // The size is little-endian, so offset 3 is its highest byte, and 0x7f there makes it about 2
  // GB.
  big[0x200 + 0x48 + 4 + 3] = '\x7f';
  EXPECT_FALSE(pe::Resources::from_bytes(big));
  // The root directory's first entry made to point back at the root: no endless descent.
  std::string loop = img;
  // A directory header takes 16 bytes, and the offset is the second half of the 8-byte entry after
  // it. Clearing the lowest byte leaves offset 0, the root.
  loop[0x200 + 16 + 4] = 0;
  auto looped = pe::Resources::from_bytes(loop);
  // The loop is skipped rather than reported, so parsing succeeds with no resources, while the
  // other two damaged images are errors.
  ASSERT_TRUE(looped);
  EXPECT_TRUE(looped->all().empty());
  // e_lfanew beyond the end.
  std::string lfanew = img;
  lfanew[0x3C + 3] = '\x7f';
  EXPECT_FALSE(pe::Resources::from_bytes(lfanew));
}

}  // namespace
}  // namespace orbitane::engines
