#include "kb/chunking.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/utf8.hpp"

namespace orbitane::kb {
namespace {

bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The byte offset of the character `n` characters after the one starting at `from`, or npos when
// the text has no such character. Counts the bytes that start a character, eight at a time.
std::size_t char_after(std::string_view s, std::size_t from, std::size_t n) {
  std::size_t remaining = n + 1;  // character starts still to meet, the wanted one included
  std::size_t i = from;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A continuation byte is 10xxxxxx: its top bit set and the next one clear.
    std::uint64_t cont = w & ~(w << 1) & 0x8080808080808080ull;
    // One bit per byte: shifted down to the bytes' low bits and summed into the top byte.
    auto starts = static_cast<std::size_t>(8 - (((cont >> 7) * 0x0101010101010101ull) >> 56));
    if (starts >= remaining) break;
    remaining -= starts;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    if (starts_char(s[i]) && --remaining == 0) return i;
  }
  return std::string_view::npos;
}

// Appends the chunks of `s` that more text follows, and answers the byte offset where the next
// chunk starts. What is left from there holds at most `size` characters.
std::size_t cut_full_chunks(std::string_view s, std::size_t size, std::size_t step, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    std::size_t next = char_after(s, start, step);
    if (next == std::string_view::npos) return start;
    std::size_t end = char_after(s, next, size - step);
    if (end == std::string_view::npos) return start;  // no character beyond this chunk: it may still grow
    out.emplace_back(s.substr(start, end - start));
    start = next;
  }
}

// Where a text ending at s.size() stops being whole characters: the start of a last sequence that
// its lead byte says is longer than what is there, or s.size().
std::size_t whole_prefix(std::string_view s) {
  std::size_t back = 0;
  while (back < 3 && back < s.size() && !starts_char(s[s.size() - 1 - back])) ++back;
  if (back >= s.size()) return s.size();
  std::size_t lead = s.size() - 1 - back;
  auto b = static_cast<unsigned char>(s[lead]);
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return lead + len > s.size() ? lead : s.size();
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::size_t chunk_size, std::size_t overlap) {
  std::vector<std::string> out;
  if (text.empty() || chunk_size == 0 || overlap >= chunk_size) return out;
  out.reserve(text.size() / chunk_size + 1);
  std::size_t rest = cut_full_chunks(text, chunk_size, chunk_size - overlap, out);
  out.emplace_back(text.substr(rest));
  return out;
}

TextChunker::TextChunker(std::size_t chunk_size, std::size_t overlap)
    : size_(chunk_size), step_(chunk_size > overlap ? chunk_size - overlap : 0) {}

bool TextChunker::feed(std::string_view bytes) {
  if (bad_) return false;
  if (bytes.empty()) return true;
  any_ = true;
  buf_.append(bytes);
  std::size_t whole = whole_prefix(buf_);
  if (whole < checked_ || !utf8::is_valid(std::string_view(buf_).substr(checked_, whole - checked_))) {
    bad_ = true;
    return false;
  }
  checked_ = whole;
  if (step_ == 0) return true;
  std::size_t next = cut_full_chunks(std::string_view(buf_).substr(0, checked_), size_, step_, chunks_);
  buf_.erase(0, next);
  checked_ -= next;
  return true;
}

bool TextChunker::finish() {
  if (bad_ || checked_ != buf_.size()) {
    bad_ = true;
    return false;
  }
  if (any_ && step_ > 0) chunks_.push_back(std::move(buf_));
  buf_.clear();
  checked_ = 0;
  any_ = false;
  return true;
}

std::expected<std::vector<std::string>, FileRefusal> chunk_file(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes, std::size_t chunk_size,
                                                               std::size_t overlap) {
  using Kind = FileRefusal::Kind;
  auto refuse = [](Kind k, std::string detail) { return std::unexpected(FileRefusal{k, std::move(detail)}); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(Kind::unreadable, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return refuse(Kind::too_large, std::to_string(st.st_size));

  TextChunker chunker(chunk_size, overlap);
  std::string piece(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(Kind::unreadable, std::strerror(errno));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) return refuse(Kind::too_large, std::to_string(total));  // it grew while read
    if (!chunker.feed(std::string_view(piece.data(), static_cast<std::size_t>(n))))
      return refuse(Kind::not_utf8, {});
  }
  if (!chunker.finish()) return refuse(Kind::not_utf8, {});
  return chunker.take();
}

}  // namespace orbitane::kb
