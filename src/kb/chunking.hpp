#pragma once
// Cutting texts into overlapping chunks of a fixed number of characters (Unicode scalar values),
// whole or as a stream of bytes, and reading text files into chunks without holding more than
// the chunks themselves.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::kb {

// The sizes every caller uses: chunks of 500 characters starting 450 apart.
inline constexpr std::size_t kChunkSize = 500;
inline constexpr std::size_t kChunkOverlap = 50;

// Files larger than this are not read as text.
inline constexpr std::uint64_t kDefaultMaxTextFileBytes = 50ull << 20;

// The chunks of `text` (UTF-8): each but the last has exactly chunk_size characters, each starts
// chunk_size - overlap characters after the one before, the last ends at the text's end; no
// chunk is trimmed or dropped. The empty text gives none. A chunk size of 0 or an overlap not
// smaller than it gives none (outside the contract). Never cuts inside a character.
std::vector<std::string> chunk_text(std::string_view text, std::size_t chunk_size = kChunkSize,
                                    std::size_t overlap = kChunkOverlap);

// The same cut applied to a text that arrives in pieces cut anywhere, checked to be strict UTF-8
// on the way (a byte-order mark is kept as a character). Holds only the text not yet cut.
class TextChunker {
 public:
  explicit TextChunker(std::size_t chunk_size = kChunkSize, std::size_t overlap = kChunkOverlap);

  // Adds bytes. False (and nothing more is taken) once the text is not valid UTF-8.
  bool feed(std::string_view bytes);
  // Ends the text. False when it is not valid UTF-8 (also when it ends inside a character).
  bool finish();
  // The chunks cut so far, in order; moved out.
  std::vector<std::string> take() { return std::move(chunks_); }

 private:
  std::size_t size_, step_;
  std::string buf_;         // the text from the start of the next chunk on
  std::size_t checked_ = 0;  // bytes of buf_ known to be whole, valid characters
  bool bad_ = false;
  bool any_ = false;
  std::vector<std::string> chunks_;
};

// Why a file gives no text.
struct FileRefusal {
  enum class Kind { unreadable, not_utf8, too_large };
  Kind kind;
  std::string detail;  // the system's error text (unreadable), the size (too large)
};

// The chunks of the text file at `path`, read in pieces. Refused when the file cannot be read
// (missing, a folder, no access), is larger than max_bytes, or is not valid UTF-8.
std::expected<std::vector<std::string>, FileRefusal> chunk_file(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes = kDefaultMaxTextFileBytes,
                                                               std::size_t chunk_size = kChunkSize,
                                                               std::size_t overlap = kChunkOverlap);

}  // namespace orbitane::kb
