// Build step: packs a folder of built web assets into the program. Writes the Brotli streams back
// to back into BLOB and a C++ source with the sorted table (path, MIME type, place in the blob,
// plain size, script hash) that includes BLOB by .incbin. Files are rewritten only when their
// content changes, so an unchanged interface rebuilds nothing.
//   pack_assets DIR OUT.cpp OUT.bin
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// The folder is walked once into a map keyed by URL path, and the assets are then handled in that
// order, so the table rows come out sorted and equal input gives an equal layout. Each asset is
// read whole, compressed, given a row that records the blob's length so far as its offset, and
// only then appended to the blob. The generated source is put together last, because its heading
// and its record count need the finished totals. Both outputs go through the same
// compare-then-write helper.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// True means the file holds `content`, whether it was just written or already equal. An equal file
// is not opened for writing, so its modification time stays as it was and the build sees no
// change.
bool write_if_changed(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_file(p) == content) return true;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return static_cast<bool>(f);
}

// The lookup is by exact, case-sensitive extension with its dot: ".JS" or a file without an
// extension gets application/octet-stream.
std::string mime_for(const std::string& ext) {
  static const std::map<std::string, std::string> m = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                {".gif", "image/gif"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},  {".map", "application/json"}};
  auto it = m.find(ext);
  return it == m.end() ? "application/octet-stream" : it->second;
}

// A C++ string literal of `s` (paths and MIME types are plain ASCII, but say so safely).
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      // Always three octal digits, the most an octal escape can take, so a digit that follows in
      // the text is not read as part of it: byte 0xC3 before "7" becomes \3037, which is still two
      // characters.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pack_assets DIR OUT.cpp OUT.bin\n");
    return 2;
  }
  const fs::path dir = argv[1], out_cpp = argv[2], out_bin = argv[3];
  std::map<std::string, fs::path> files;  // sorted by URL path
  std::error_code ec;
  // An error while opening or advancing ends the loop and stays in `ec`, so the test after the
  // loop also catches a walk that broke off halfway.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), dir);
    if (rel.filename().string().starts_with('.')) {
      // Skipping the entry alone would still descend into a hidden folder; this keeps its contents
      // out too.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Forward slashes and a leading one make the key a URL path: DIR/js/app.js becomes /js/app.js.
    if (it->is_regular_file()) files["/" + rel.generic_string()] = it->path();
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "pack_assets: no assets in %s\n", dir.c_str());
    return 1;
  }

  std::string blob;
  std::ostringstream table;
  std::size_t plain_total = 0;
  for (const auto& [path, file] : files) {
    const std::string plain = read_file(file);
    const std::string ext = file.extension().string();
    // SVG and JSON are named here because their MIME types do not begin with text/. The flag only
    // picks the encoder's mode.
    const bool text = mime_for(ext).starts_with("text/") || ext == ".svg" || ext == ".json";
    std::string packed(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes the encoder wrote.
    std::size_t packed_size = packed.size();
    // The window no larger than the asset: the decoder allocates a ring buffer of the window's
    // size on every request.
    int window = BROTLI_MIN_WINDOW_BITS;
    while (window < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << window) - 16 < plain.size()) ++window;
    // For a 5000-byte asset the window ends at 13 bits: 4096 - 16 is too small and 8192 - 16 is
    // enough.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, window, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &packed_size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::fprintf(stderr, "pack_assets: cannot compress %s\n", file.c_str());
      return 1;
    }
    const bool script = ext == ".js" || ext == ".mjs";
    // The hash is taken over the plain bytes, not the compressed ones, and written with its single
    // quotes in the form a Content-Security-Policy source takes. Other assets get an empty string.
    const std::string hash = script ? "'sha256-" + orbitane::base64::encode(orbitane::sha256::digest(plain)) + "'" : "";
    // blob.size() is this asset's offset only while its bytes are not yet appended. If the first
    // asset packs to 100 bytes, its row says 0 and the next one's says 100.
    table << "    {" << literal(path) << ", " << literal(mime_for(ext)) << ", " << blob.size() << ", " << packed_size
          << ", " << plain.size() << ", " << literal(hash) << "},\n";
    blob.append(packed.data(), packed_size);
    plain_total += plain.size();
  }

  // Made absolute so that the assembler finds the blob whatever folder it runs in.
  std::string incbin = fs::absolute(out_bin).string();
  std::ostringstream cpp;
  // The blob's hash in the heading makes the source differ whenever the blob's bytes do, even with
  // all sizes unchanged, so the source is rewritten along with it. The zero byte comes after the
  // end label and is not counted in asset_blob_size().
  cpp << "// Written by the build from the web interface's built assets: " << files.size() << " assets, "
      << plain_total << " plain bytes in " << blob.size() << " compressed bytes (blob "
      << orbitane::sha256::hex(blob) << ").\n"
      << "#include \"context/generated_assets.hpp\"\n\n"
      << "asm(\".section .rodata.orbitane_assets,\\\"a\\\",@progbits\\n\"\n"
      << "    \".balign 16\\n\"\n"
      << "    \"orbitane_asset_blob_begin:\\n\"\n"
      << "    \".incbin \\\"" << incbin << "\\\"\\n\"\n"
      << "    \"orbitane_asset_blob_end:\\n\"\n"
      << "    \".byte 0\\n\"\n"
      << "    \".previous\\n\");\n"
      << "extern \"C\" const char orbitane_asset_blob_begin[];\n"
      << "extern \"C\" const char orbitane_asset_blob_end[];\n\n"
      << "namespace orbitane::context::generated {\n\n"
      << "const AssetRecord kAssetRecords[] = {\n"
      << table.str() << "};\n"
      << "const std::size_t kAssetRecordCount = " << files.size() << ";\n"
      << "const char* asset_blob() { return orbitane_asset_blob_begin; }\n"
      << "std::size_t asset_blob_size() { return static_cast<std::size_t>(orbitane_asset_blob_end - orbitane_asset_blob_begin); }\n\n"
      << "}  // namespace orbitane::context::generated\n";

  // The blob goes first; if it cannot be written, the source that includes it is left alone.
  if (!write_if_changed(out_bin, blob) || !write_if_changed(out_cpp, cpp.str())) {
    std::fprintf(stderr, "pack_assets: cannot write %s\n", out_cpp.c_str());
    return 1;
  }
  return 0;
}
