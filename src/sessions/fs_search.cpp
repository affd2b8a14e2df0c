/*
 * Searches a folder tree by name and returns the hits as JSON. fs_search splits the pattern into
 * pieces, expands the start folder and passes both to search_tree, where a Walk visits entries
 * depth first, each folder before its contents. Names and pattern pieces are both lowered before
 * they are compared, so case does not matter. The walk ends at the depth limit or when enough
 * entries are found, and folders that cannot be listed are passed over.
 */
#include "sessions/fs_search.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include "core/utf8.hpp"
#include "sessions/commands.hpp"
#include "sessions/home_path.hpp"
#include "sessions/managed_copy.hpp"
#include "sessions/path_arg.hpp"

namespace orbitane::sessions {
namespace {

struct Listed {
  std::string name;
  unsigned char type;  // a DT_ value
};

// The whole listing of one folder, read before anything below it is opened, so that a walk holds
// one folder handle at a time however deep it goes. None when the folder cannot be listed.
std::optional<std::vector<Listed>> list_folder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<Listed> out;
  // A null entry ends the loop both at the end of the folder and on a read error; the names read
  // until then are kept.
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back({std::string(n), e->d_type});
  }
  ::closedir(d);
  return out;
}

// Good for one run. It keeps a reference to the pieces, so they must outlive it.
class Walk {
 public:
  Walk(const std::optional<std::vector<PatternPiece>>& pieces, std::uint64_t max_depth)
      : pieces_(pieces), max_depth_(max_depth) {}

  void run(const std::string& start) {
    struct stat st;
    // The start is followed if it is a link. Links further down are not: they are offered as
    // entries but never entered, so the walk cannot run in circles.
    if (::stat(start.c_str(), &st) != 0) return;  // a missing start gives nothing
    const std::string name = final_name(start).value_or(start);
    offer(start, name, [&] { return static_cast<std::uint64_t>(st.st_size); }, S_ISDIR(st.st_mode));
    // The start is at depth 0: a limit of 0 offers it alone, a limit of 1 adds its direct entries.
    if (S_ISDIR(st.st_mode) && max_depth_ > 0) descend(start, 1);
  }

  std::vector<FsSearchEntry> take() { return std::move(found_); }

 private:
  bool full() const { return found_.size() >= kMaxSearchEntries; }

  template <class Size>
  void offer(const std::string& path, const std::string& name, Size size, bool is_dir) {
    // No pieces at all means no pattern, and every name is kept; an empty list would match
    // nothing.
    if (pieces_ && !name_matches(utf8::to_lower(name), *pieces_)) return;
    found_.push_back({utf8::lossy(path), utf8::lossy(name), size(), is_dir});
  }

  void descend(const std::string& dir, std::uint64_t depth) {
    auto entries = list_folder(dir);
    if (!entries) return;
    // Keeps a start such as "/" from giving "//etc".
    const bool joined = !dir.empty() && dir.back() == '/';
    for (const Listed& e : *entries) {
      // Checked before each entry, so once the limit is reached in a subfolder, the loops of the
      // folders above it end too.
      if (full()) return;
      std::string path = joined ? dir + e.name : dir + "/" + e.name;
      unsigned char type = e.type;
      struct stat st;
      bool have_stat = false;
      // Not every filesystem reports a type with the name, so it is looked up here.
      if (type == DT_UNKNOWN) {
        have_stat = ::lstat(path.c_str(), &st) == 0;
        if (!have_stat) continue;  // removed during the walk
        // Everything that is neither folder nor link passes as a regular file, since only the
        // folder type matters from here on.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      // The size only for entries that are kept: one lstat per hit, none per name looked at.
      offer(path, e.name, [&]() -> std::uint64_t {
        // Reuses the lookup made for an unknown type. An entry that vanished in the meantime is
        // still listed, with size 0; a link gives its own size, not its target's.
        if (!have_stat && ::lstat(path.c_str(), &st) != 0) return 0;
        return static_cast<std::uint64_t>(st.st_size);
      }, type == DT_DIR);
      // Does not depend on the folder's own name matching. With a limit of 2, folders at depth 1
      // are entered (1 < 2) and those at depth 2 are listed only.
      if (type == DT_DIR && depth < max_depth_) descend(path, depth + 1);
    }
  }

  const std::optional<std::vector<PatternPiece>>& pieces_;
  std::uint64_t max_depth_;
  std::vector<FsSearchEntry> found_;
};

}  // namespace

OrderedJson to_json(const FsSearchEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["path"] = e.path;
  j["name"] = e.name;
  j["size"] = e.size;
  j["is_dir"] = e.is_dir;
  return j;
}

// " *.JPG;report, " gives two pieces: ".jpg" as an extension, to be found at the end of a name,
// and "report", to be found anywhere in it. The blank after the comma is trimmed to nothing and
// skipped.
std::vector<PatternPiece> pattern_pieces(std::string_view pattern) {
  std::vector<PatternPiece> pieces;
  while (true) {
    auto cut = pattern.find_first_of(";,");
    std::string_view piece = utf8::trim_space(pattern.substr(0, cut));
    if (!piece.empty()) {
      PatternPiece p{.extension = piece.starts_with('.') || piece.starts_with("*.")};
      for (char c : utf8::to_lower(piece)) {
        // A lone "*" leaves an empty text that is not an extension; it is found in every name and
        // so matches all.
        if (c != '*') p.text += c;
      }
      pieces.push_back(std::move(p));
    }
    // Tested after the piece is stored, so that the last one, which no separator follows, is not
    // lost.
    if (cut == std::string_view::npos) return pieces;
    pattern.remove_prefix(cut + 1);
  }
}

// One matching piece is enough. The name must already be in lower case.
bool name_matches(std::string_view lower_name, const std::vector<PatternPiece>& pieces) {
  for (const PatternPiece& p : pieces) {
    if (p.extension ? lower_name.ends_with(p.text) : lower_name.find(p.text) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<FsSearchEntry> search_tree(const std::string& start, const std::optional<std::vector<PatternPiece>>& pieces,
                                       std::uint64_t max_depth) {
  Walk walk(pieces, max_depth);
  walk.run(start);
  return walk.take();
}

Result<OrderedJson> fs_search(std::string_view directory, const std::optional<std::string>& pattern,
                              std::optional<std::uint64_t> max_depth) {
  if (holds_nul(directory)) return OrderedJson::array();  // no such folder
  // Stays unset without a pattern, which the walk reads as "keep everything"; a pattern that
  // yields no pieces is answered before any folder is read.
  std::optional<std::vector<PatternPiece>> pieces;
  if (pattern) {
    pieces = pattern_pieces(*pattern);
    if (pieces->empty()) return OrderedJson::array();  // only separators or blanks: matches nothing
  }
  OrderedJson out = OrderedJson::array();
  for (const FsSearchEntry& e : search_tree(expand_home(directory), pieces, max_depth.value_or(kDefaultSearchDepth))) {
    out.push_back(to_json(e));
  }
  return out;
}

}  // namespace orbitane::sessions
