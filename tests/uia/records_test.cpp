// The records' JSON form, control-type names, error texts and the address test of edit values.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "uia/automation.hpp"
#include "uia/browser_url.hpp"
#include "uia/records.hpp"

namespace orbitane::uia {
namespace {

TEST(UiaRecords, ControlTypeNames) {
  // The named range ends at 50040; 49999 and 50041 are the first numbers outside on either side
  // and get the numbered form, as do 0 and -1.
  const std::pair<int, const char*> cases[] = {{50000, "Button"},        {50004, "Edit"},         {50032, "Window"},
                                               {50033, "Pane"},          {50040, "AppBar"},       {49999, "Control_49999"},
                                               {0, "Control_0"},         {-1, "Control_-1"},      {50041, "Control_50041"}};
  for (auto [id, name] : cases) EXPECT_EQ(control_type_name(id), name) << id;
}

TEST(UiaRecords, ElementInfoKeysInOrderAndUnsetLeftOut) {
  // Four strings are written even when empty; the other fields appear only when set.
  EXPECT_EQ(to_compact(to_json(UiaElementInfo{})), R"({"name":"","class_name":"","control_type":"","automation_id":""})");
  UiaElementInfo e{.name = "OK \"q\"\n", .class_name = "c", .control_type = "Button", .automation_id = "ok"};
  e.bounding_rectangle = std::array<double, 4>{10, 20, 300, 40};
  e.process_id = 7;
  e.window_title = "Größe";
  // Set but empty is not the same as unset: it is written as [].
  e.children_summary = std::vector<UiaChildSummary>{};
  // Assigned last but written before process_id: the order of the keys is the writer's own.
  e.is_enabled = true;
  EXPECT_EQ(to_compact(to_json(e)),
            R"({"name":"OK \"q\"\n","class_name":"c","control_type":"Button","automation_id":"ok",)"
            R"("bounding_rectangle":[10.0,20.0,300.0,40.0],"is_enabled":true,"process_id":7,)"
            R"("window_title":"Größe","children_summary":[]})");
  e.children_summary->push_back({"Text", "x"});
  EXPECT_NE(to_compact(to_json(e)).find(R"("children_summary":[{"control_type":"Text","name":"x"}])"), std::string::npos);
  EXPECT_EQ(to_compact(to_json(std::optional<UiaElementInfo>{})), "null");
  e.bounding_rectangle = std::array<double, 4>{-8, 0, 1, 1};
  EXPECT_NE(to_compact(to_json(e)).find("[-8.0,0.0,1.0,1.0]"), std::string::npos);
}

TEST(UiaRecords, TreeNodeLeavesOutEmptyParts) {
  // Here an empty automation_id is left out, while an element's record writes it as an empty
  // string.
  EXPECT_EQ(to_compact(to_json(UiaTreeNode{.name = "W", .control_type = "Window"})), R"({"name":"W","control_type":"Window"})");
  UiaTreeNode n{.name = "W", .control_type = "Window", .automation_id = "w"};
  n.children.push_back(UiaTreeNode{.name = "B", .control_type = "Button", .descendant_count = 3});
  EXPECT_EQ(to_compact(to_json(n)),
            R"({"name":"W","control_type":"Window","automation_id":"w","children":[{"name":"B","control_type":"Button","descendant_count":3}]})");
}

TEST(UiaRecords, BasicRecordKeepsOnlyRealRectangles) {
  platform::ElementInfo info{.name = "n", .automation_id = "a", .class_name = "c", .control_type = 50000};
  // A width of 0 is enough to drop the rectangle, though the height is 5.
  info.rect = platform::ElementRect{1, 2, 0, 5};
  EXPECT_FALSE(basic_record(info).bounding_rectangle);
  info.rect = platform::ElementRect{1, 2, 3, 4};
  EXPECT_EQ(to_compact(to_json(basic_record(info))),
            R"({"name":"n","class_name":"c","control_type":"Button","automation_id":"a","bounding_rectangle":[1.0,2.0,3.0,4.0]})");
}

TEST(UiaRecords, ErrorTexts) {
  // The line end and the blank after the message are trimmed before the code is added.
  EXPECT_EQ(format_com_error("Timeout was reached\r\n ", kCallFailed), "Timeout was reached (0x80004005)");
  // With no message the text comes from the code, and a code without a known text stands alone,
  // without brackets.
  EXPECT_EQ(format_com_error("", kNoObject), "The operation completed successfully. (0x00000000)");
  EXPECT_EQ(format_com_error("", 0x12345678), "0x12345678");
}

TEST(UiaRecords, AddressesInEditValues) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://example.org/a b", "https://example.org/a b"},
      {"http://x", "http://x"},
      {"  example.org/a ", "https://example.org/a"},
      {"HTTPS://EXAMPLE.ORG", "https://HTTPS://EXAMPLE.ORG"},
      {"search words here.", std::nullopt},
      {"localhost:8080", std::nullopt},
      {"word", std::nullopt},
      {"   ", std::nullopt},
      {"http:/", std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(address_in(value), want) << value;
}

}  // namespace
}  // namespace orbitane::uia
