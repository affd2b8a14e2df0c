#include "shell/assets.hpp"

#include <algorithm>
#include <cctype>

namespace orbitane::shell {
namespace {

// Position of `needle` (lower case ASCII) in `text`, ignoring ASCII case.
std::size_t find_nocase(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

AssetLookup AssetTable::get(std::string_view path) const {
  auto it = find(path);
  if (it == end() && path.starts_with('/')) it = find(path.substr(1));
  if (it == end()) return {};
  return {AssetLookup::Status::found, it->second.mime, it->second.bytes, {}};
}

std::string with_init_scripts(std::string_view html, const std::vector<std::string>& scripts) {
  if (scripts.empty()) return std::string(html);
  std::string block;
  for (const auto& s : scripts) {
    block += "<script>";
    // A script's text cannot end the element it is inlined in.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/' && find_nocase(s.substr(i, 8), "</script") == 0) {
        block += "<\\/";
        ++i;
      } else {
        block += s[i];
      }
    }
    block += "</script>";
  }
  std::size_t at = std::min(find_nocase(html, "<script"), find_nocase(html, "</head"));
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + block.size());
  out.append(html.substr(0, at)).append(block).append(html.substr(at));
  return out;
}

}  // namespace orbitane::shell
