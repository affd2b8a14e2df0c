#pragma once
// Browser mode's desk: the page at the printed address that shows the session's windows.
#include <string>
#include <string_view>

namespace orbitane::shell {

// A page of its own (no asset of the interface): it reads the token of its address, follows the
// window records of the main window's event stream and keeps one frame per open window, sized like
// the window; a hidden window's frame stays loaded and rendering, out of sight and out of reach of
// the pointer. A closed window's frame goes.
std::string_view desk_page();
// The desk's policy: it holds main's token and receives every window's, so it runs only its own
// script, shows only this origin's frames and pictures, and connects only to the bridge.
const std::string& desk_page_policy();

}  // namespace orbitane::shell
