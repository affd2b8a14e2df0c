#pragma once
// The two text fields of an element's context record: the text the user selected in the element
// (or in the text container around it) and the element's text content. Both carry fixed marker
// lines, which the web interface hands on to the language model with the rest of the record.
//
// The content comes from the first source that yields text: the element's own text; in an
// ordinary program, the names of the descendants of a container (or of the container around a
// blank edit field); in a browser, the text under the pointer or of the picked region, with the
// whole page text attached. Characters are code points; limits that count bytes say so.
//
// Nothing here fails: a source whose calls fail yields nothing and the next one is tried. Log
// lines go to standard output under the builder's tag "[UIA]". Run on the builder's thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "uia/automation.hpp"

namespace orbitane::uia {

// Which cut marker follows a text cut at its limit.
enum class CutMarker {
  content,  // a line break, then "...[已截断，完整内容共 N 字符]"
  page,     // a backslash and "n" (two characters), then the same marker
};

// Whether a process image name (any case) belongs to a browser.
bool is_browser_image(std::string_view image_name);

// The selected text of the element, or of the nearest text container above it, as
// "【用户选中的内容】\n" + the selection; nothing when no source holds at least 2 characters.
std::optional<std::string> read_selected_text(Automation& a, const platform::Element& element);

// The element's text content, from the first source that yields one. `name` and `control_type`
// are the record's (after the file-manager redirect); `has_value` whether its value is set.
std::optional<std::string> read_text_content(Automation& a, const platform::Element& element, std::string_view name,
                                             std::int32_t control_type, bool has_value);

// The element's whole text, cut after `limit` characters with `marker`; nothing when it has no text
// or only white space.
std::optional<std::string> read_document_text(Automation& a, const platform::Element& element, std::size_t limit,
                                              CutMarker marker);

// The first descendant of the element that is a Document, or nothing.
std::optional<platform::Element> find_document_descendant(Automation& a, const platform::Element& element);

}  // namespace orbitane::uia
