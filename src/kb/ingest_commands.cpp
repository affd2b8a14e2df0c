// Turning a text or a text file into chunks for the interface, which stores them itself.
#include <cerrno>
#include <cstring>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "kb/chunking.hpp"
#include "kb/commands.hpp"
#include "kb/records.hpp"

namespace orbitane::kb {

// For "/docs/notes/" the components are the root, "docs", "notes" and an empty one, which gives
// "notes". For "docs/.." the last component clears the name, so the result is empty.
std::string file_name_of(std::string_view path) {
  // The last normal component: a trailing separator or "." is passed over, and ".." or a root has
  // no name.
  std::filesystem::path p{std::string(path)};
  std::string name;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    name = (s == ".." || c == p.root_directory()) ? std::string() : s;
  }
  return utf8::lossy(name);
}

// Each piece gets a fresh random id and its own copy of the base metadata with its position,
// counted from 0, added as chunk_index. The metadata is stored in the chunk as compact JSON text.
OrderedJson chunk_list(const std::vector<std::string>& pieces, const Json& base_metadata) {
  OrderedJson out = OrderedJson::array();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Json meta = base_metadata;
    meta["chunk_index"] = i;
    out.push_back(DocumentChunk{uuid_v4(), pieces[i], to_compact(meta)}.to_json());
  }
  return out;
}

Result<OrderedJson> plugin_kb_ingest_text(const std::string& content, const std::string& source_path,
                                          const std::string& filename) {
  return chunk_list(chunk_text(content), Json{{"filename", filename}, {"source", source_path}});
}

Result<OrderedJson> plugin_kb_ingest_file(const std::string& path, std::uint64_t max_bytes) {
  // A C string ends at its first NUL, so a system call given such a path could open a different,
  // shorter one. It is refused with the system's text for an invalid argument.
  if (path.find('\0') != std::string::npos) return fail("无法读取文件: {}", std::strerror(EINVAL));
  auto pieces = chunk_file(path, max_bytes);
  if (!pieces) {
    // Each kind listed returns its own message, and for a file that is too large the detail
    // carries its size in bytes.
    switch (pieces.error().kind) {
      case FileRefusal::Kind::unreadable: return fail("无法读取文件: {}", pieces.error().detail);
      case FileRefusal::Kind::too_large:
        return fail("无法读取文件: 文件有 {} 字节，超过 {} 字节的上限", pieces.error().detail, max_bytes);
      case FileRefusal::Kind::not_utf8:
        return fail("文件不是有效的 UTF-8 文本 (目前暂不支持直接索引二进制文件如 Excel/PDF，请先转换为文本)");
    }
  }
  return chunk_list(*pieces, Json{{"filename", file_name_of(path)}, {"source", path}});
}

}  // namespace orbitane::kb
