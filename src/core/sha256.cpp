/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, for bytes in memory or a file read in
 * pieces, and checks or compares digests written as hexadecimal text. Each digest takes a fresh
 * context from start, feeds it with EVP_DigestUpdate and ends in finish_raw, whose bytes finish
 * can turn into digits. The smart pointer owns the context, so an early return frees it too.
 */
#include "core/sha256.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace orbitane::sha256 {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

Ctx start() {
  Ctx c(EVP_MD_CTX_new());
  if (c) EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr);
  return c;
}

std::string finish_raw(EVP_MD_CTX* c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string finish(EVP_MD_CTX* c) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned, so a byte of 0x80 or more cannot give a negative index: 0xA3
  // gives index 10 and then 3, written as "a3".
  for (unsigned char b : finish_raw(c)) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string hex(std::string_view bytes) {
  Ctx c = start();
  EVP_DigestUpdate(c.get(), bytes.data(), bytes.size());
  return finish(c.get());
}

std::string digest(std::string_view bytes) {
  Ctx c = start();
  EVP_DigestUpdate(c.get(), bytes.data(), bytes.size());
  return finish_raw(c.get());
}

Result<std::string> file_hex(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_text(std::strerror(errno));
  Ctx c = start();
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal interrupted the read before it took any bytes, so repeating it loses nothing from
    // the digest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_text(std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(c.get(), buf.data(), static_cast<std::size_t>(n));
  }
  return finish(c.get());
}

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace orbitane::sha256
