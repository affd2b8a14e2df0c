/*
 * Finds the pages a backend serves and prepares them for its windows. A page comes from a folder
 * on disk when one is given, otherwise from an asset source; page_policies() reads its JSON list
 * through the same lookup, so policies and pages share one origin. The other helpers work on plain
 * text: they inline start-up scripts into a page, cut the origin out of an address and make random
 * tokens.
 */
#include "shell/assets.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/log.hpp"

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
  // A request for "/index.html" also finds the key "index.html"; the reverse is not tried.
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
      // Turns "</script>" into "<\/script>", which a JavaScript string reads as the same text,
      // while "</div>" stays as it is. The 8 characters compared are exactly the length of
      // "</script", so a match can only be at 0.
      if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/' && find_nocase(s.substr(i, 8), "</script") == 0) {
        block += "<\\/";
        ++i;
      } else {
        block += s[i];
      }
    }
    block += "</script>";
  }
  // npos is the largest value, so min() picks whichever tag was found: "<head><script>" gives 6.
  // With neither tag the block goes to the start.
  std::size_t at = std::min(find_nocase(html, "<script"), find_nocase(html, "</head"));
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + block.size());
  out.append(html.substr(0, at)).append(block).append(html.substr(at));
  return out;
}

std::map<std::string, std::string, std::less<>> page_policies(const AssetSource* assets,
                                                              const std::optional<std::filesystem::path>& pages_dir) {
  std::map<std::string, std::string, std::less<>> out;
  AssetLookup found = find_page(assets, pages_dir, "/__policy.json");
  if (found.status == AssetLookup::Status::missing) return out;
  if (found.status == AssetLookup::Status::damaged) {
    log::error("[Assets] the page policies are damaged: " + found.error);
    return out;
  }
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below.
  Json j = Json::parse(found.bytes, nullptr, false);
  if (!j.is_object()) {
    log::error("[Assets] the page policies are not a JSON object");
    return out;
  }
  for (const auto& [path, policy] : j.items()) {
    if (policy.is_string()) out.emplace(path, policy.get<std::string>());
  }
  return out;
}

}  // namespace orbitane::shell

namespace orbitane::shell {

std::string mime_for(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> m = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".jpg", "image/jpeg"}, {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}};
  // The match is case-sensitive and uses the last extension only: "a.min.js" is looked up as
  // ".js".
  auto it = m.find(p.extension().string());
  return it == m.end() ? "application/octet-stream" : it->second;
}

AssetLookup find_page(const AssetSource* assets, const std::optional<std::filesystem::path>& pages_dir,
                      std::string_view path) {
  namespace fs = std::filesystem;
  std::string rel(path.starts_with('/') ? path.substr(1) : path);
  if (rel.empty()) rel = "index.html";
  if (pages_dir) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(*pages_dir, ec);
    // relative_path() drops a leading slash, which would otherwise make the join discard the root.
    // Resolving ".." and links first lets the comparison below see the real location.
    fs::path p = fs::weakly_canonical(root / fs::path(rel).relative_path(), ec);
    // Compares whole path components, so "/srv/pages-old" does not count as lying inside
    // "/srv/pages".
    auto [r, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    if (!ec && r == root.end() && fs::is_regular_file(p, ec)) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      return {AssetLookup::Status::found, mime_for(p), ss.str(), {}};
    }
    // A given folder is the only source: a page absent there is missing even if the assets have
    // it.
    return {};
  }
  if (assets) return assets->get("/" + rel);
  return {};
}

std::string origin_of(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::size_t end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

std::string random_token() {
  unsigned char b[24];
  std::size_t got = 0;
  while (got < sizeof b) {
    // May deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on until
    // all 24 are filled.
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // High half first: 0x3F becomes "3f", and 24 bytes make 48 digits.
    s += hex[c >> 4];
    s += hex[c & 0xF];
  }
  return s;
}

}  // namespace orbitane::shell
