#pragma once
// The element context record: everything the web interface shows of, and hands the language model
// about, one element that the user picked on the screen. Its identity (name, class, control type,
// automation id), rectangle, value, toggle and enabled state, its process (id, image name and
// path), the title of its window, its toolkit, a summary of its children, the text selected in it,
// its text content and, for items of the desktop shell, the shortcut target, file or folder behind
// it (uia/element_text.hpp, uia/shell_items.hpp).
//
// A pick on empty space or a label inside a file manager's window is turned into a pick on the
// file selected there (or the first file listed), so that the record names what the user means.
#include <string_view>

#include "uia/automation.hpp"
#include "uia/records.hpp"

namespace orbitane::uia {

// The record of `element`. Never fails: a read that fails (the element went away, its program
// does not answer) leaves its field unset or at its default, and the next step runs. Blocks for a
// number of tree calls, each bounded by the service's time limit, and a few file-system reads.
// Call from any thread except the GTK main thread of this process. Log lines go to standard output
// under "[UIA]". The picker's fields (is_text_cursor, the OCR capture fields) and browser_url are
// never set here.
UiaElementInfo parse_element_info(Automation& automation, const platform::Element& element);

// Whether a name ends (in any case) with one of the extensions that mark a file name.
bool is_file_like(std::string_view name);

// Whether a process image name (any case) is a file manager's: the Windows shell's or this
// desktop's.
bool is_file_manager_image(std::string_view image_name);

}  // namespace orbitane::uia
