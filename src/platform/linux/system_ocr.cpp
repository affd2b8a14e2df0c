#include "platform/linux/system_ocr.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "core/trim.hpp"

namespace orbitane::platform {
namespace fs = std::filesystem;
namespace {

constexpr int kEnlargeBelowWidth = 2000;
constexpr std::string_view kDistributionTessdata = "/usr/share/tesseract-ocr/5/tessdata";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The subtags of a BCP 47 tag or a POSIX locale name ("zh_CN.UTF-8@x" -> zh, CN).
std::vector<std::string> subtags(std::string_view tag) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : tag) {
    if (c == '.' || c == '@') break;
    if (c == '-' || c == '_') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

// The tesseract data name of a language's primary subtag.
std::string_view data_name(std::string_view primary, const std::vector<std::string>& rest) {
  if (primary == "zh") {
    for (const auto& s : rest) {
      std::string l = lower(s);
      if (l == "hant" || l == "tw" || l == "hk" || l == "mo") return "chi_tra";
    }
    return "chi_sim";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kNames{{
      {"ar", "ara"}, {"cs", "ces"}, {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"es", "spa"},
      {"fr", "fra"}, {"he", "heb"}, {"hi", "hin"}, {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"},
      {"nl", "nld"}, {"pl", "pol"}, {"pt", "por"}, {"ru", "rus"}, {"sv", "swe"}, {"th", "tha"},
      {"tr", "tur"}, {"uk", "ukr"}, {"vi", "vie"}, {"da", "dan"},
  }};
  for (auto [k, v] : kNames) {
    if (k == primary) return v;
  }
  return {};
}

bool has_data(const fs::path& tessdata, std::string_view name) {
  std::error_code ec;
  return fs::is_regular_file(tessdata / (std::string(name) + ".traineddata"), ec);
}

fs::path default_tessdata() {
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) return p;
  return fs::path(kDistributionTessdata);
}

// BCP 47 tags of the profile languages, in LANGUAGE's colon-separated form or one locale name.
std::vector<std::string> profile_tags(std::string_view list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(':', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(at, end - at);
    at = end + 1;
    auto parts = subtags(item);
    if (parts.empty() || parts[0].empty() || parts[0] == "C" || parts[0] == "POSIX") continue;
    std::string tag = lower(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (!parts[i].empty()) tag += "-" + parts[i];
    }
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
  return out;
}

std::string environment_languages() {
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return {};
}

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

std::string open_error(std::string_view why) { return "Failed to open image: " + std::string(why); }

// Decodes an image whose bytes `next` hands over piece by piece (an empty piece: the end). The
// loader announces the size before it allocates the pixels; an image above the budget is refused
// there, so a header claiming a huge size costs nothing.
template <class Next>
Result<Pixbuf> decode(Next next, std::uint64_t max_pixels) {
  struct Size {
    std::uint64_t max;
    int w = 0, h = 0;
    bool too_large = false;
  } size{max_pixels};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* s = static_cast<Size*>(data);
                     s->w = w;
                     s->h = h;
                     if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > s->max) {
                       s->too_large = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);  // a zero size makes the loader stop before it allocates
                     }
                   }),
                   &size);
  GError* error = nullptr;
  bool ok = true;
  while (ok && !size.too_large) {
    std::string_view piece = next();
    if (piece.empty()) break;
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(piece.data()), piece.size(), &error);
  }
  // Closing finishes the image (or reports it as truncated); its error is kept only when the
  // writes went well.
  GError* close_error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr);
  if (ok && !closed) {
    error = close_error;
    ok = false;
  } else if (close_error) {
    g_error_free(close_error);
  }
  auto finish = [&](std::string text) {
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail_text(open_error(text));
  };
  if (size.too_large) {
    return finish(fmt::format("the image is {} x {} pixels, more than the {} allowed", size.w, size.h, max_pixels));
  }
  if (!ok) return finish(error && error->message ? error->message : "cannot decode the image");
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pix) return finish("cannot decode the image");
  g_object_ref(pix);
  g_object_unref(loader);
  return Pixbuf(pix);
}

Result<Pixbuf> decode_file(const fs::path& path, std::uint64_t max_pixels) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_text(open_error(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  std::array<char, 64 * 1024> buf;
  return decode(
      [&]() -> std::string_view {
        if (!in) return {};
        in.read(buf.data(), buf.size());
        return {buf.data(), static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0))};
      },
      max_pixels);
}

Result<Pixbuf> decode_bytes(std::string_view bytes, std::uint64_t max_pixels) {
  if (bytes.empty()) return fail_text(open_error("the image is empty"));
  return decode(
      [&]() -> std::string_view {
        constexpr std::size_t kPiece = 64 * 1024;
        std::string_view piece = bytes.substr(0, kPiece);
        bytes.remove_prefix(piece.size());
        return piece;
      },
      max_pixels);
}

// The bitmap as tightly packed RGB rows, transparency laid over white.
Result<Pixbuf> opaque_rgb(Pixbuf pix) {
  if (!gdk_pixbuf_get_has_alpha(pix.get()) && gdk_pixbuf_get_n_channels(pix.get()) == 3) return pix;
  const int w = gdk_pixbuf_get_width(pix.get()), h = gdk_pixbuf_get_height(pix.get());
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  if (!rgb) return fail_text(open_error("out of memory"));
  gdk_pixbuf_fill(rgb, 0xffffffff);
  gdk_pixbuf_composite(pix.get(), rgb, 0, 0, w, h, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255);
  return Pixbuf(rgb);
}

// One thread's engines, by (data folder, languages); the least recently used goes first.
class ThreadEngines {
 public:
  Result<tesseract::TessBaseAPI*> get(const fs::path& tessdata, const std::string& langs) {
    const std::string key = tessdata.string() + '\n' + langs;
    for (auto it = engines_.begin(); it != engines_.end(); ++it) {
      if (it->first == key) {
        engines_.splice(engines_.begin(), engines_, it);
        return engines_.front().second.get();
      }
    }
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(tessdata.c_str(), langs.c_str(), tesseract::OEM_DEFAULT) != 0) {
      return fail("Failed to start the OCR engine for {} with the data in {}", langs, tessdata.string());
    }
    // The command-line tool's default: fully automatic page segmentation.
    api->SetPageSegMode(tesseract::PSM_AUTO);
    api->SetVariable("debug_file", "/dev/null");
    engines_.emplace_front(key, std::move(api));
    if (engines_.size() > kKept) engines_.pop_back();
    return engines_.front().second.get();
  }

 private:
  static constexpr std::size_t kKept = 2;
  std::list<std::pair<std::string, std::unique_ptr<tesseract::TessBaseAPI>>> engines_;
};

thread_local ThreadEngines t_engines;

// Tesseract's OpenMP teams wait for each other at every step: on a busy machine a read that takes
// half a second alone took minutes, and one thread is as fast when the machine is idle. So its
// parallel regions run on the calling thread only; the thread's own setting comes back after, as
// other work on a pool thread (vector search) wants its teams.
class OneThread {
 public:
  OneThread() : levels_(omp_get_max_active_levels()) { omp_set_max_active_levels(0); }
  ~OneThread() { omp_set_max_active_levels(levels_); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int levels_;
};

class LinuxSystemOcr final : public SystemOcr {
 public:
  explicit LinuxSystemOcr(LinuxSystemOcrOptions o)
      : tessdata_(o.tessdata.empty() ? default_tessdata() : o.tessdata),
        max_pixels_(o.max_pixels),
        profile_(std::move(o.profile_languages)),
        enlarge_narrow_(o.enlarge_narrow) {}

  bool is_language_supported(std::string_view tag) override { return !tesseract_languages(tag, tessdata_).empty(); }

  std::vector<std::string> profile_languages() override {
    return profile_tags(profile_.empty() ? environment_languages() : profile_);
  }

  Result<OcrPage> recognize_file(const fs::path& image, std::string_view tag) override {
    auto langs = languages_for(tag);
    if (!langs) return fail_text(langs.error());
    auto decoded = decode_file(image, max_pixels_);
    if (!decoded) return fail_text(decoded.error());
    return recognize(std::move(*decoded), *langs, enlarge_narrow_);
  }

  Result<OcrPage> recognize_encoded(std::string_view bytes, std::string_view tag) override {
    auto langs = languages_for(tag);
    if (!langs) return fail_text(langs.error());
    auto decoded = decode_bytes(bytes, max_pixels_);
    if (!decoded) return fail_text(decoded.error());
    return recognize(std::move(*decoded), *langs, false);
  }

 private:
  // The tesseract languages of `tag`, or of the first profile language with data when it is empty.
  Result<std::string> languages_for(std::string_view tag) {
    std::string langs;
    if (!tag.empty()) {
      langs = tesseract_languages(tag, tessdata_);
      if (langs.empty()) return fail("The OCR language {} is not installed", tag);
    } else {
      auto tags = profile_languages();
      for (const auto& t : tags) {
        langs = tesseract_languages(t, tessdata_);
        if (!langs.empty()) break;
      }
      if (langs.empty()) {
        std::string list;
        for (const auto& t : tags) list += (list.empty() ? "" : ", ") + t;
        return fail("No OCR language data for the user profile languages ({}) is installed in {}",
                    list.empty() ? "none set" : list, tessdata_.string());
      }
    }
    return langs;
  }

  Result<OcrPage> recognize(Pixbuf pix, const std::string& langs, bool enlarge_narrow) {
    const int w = gdk_pixbuf_get_width(pix.get()), h = gdk_pixbuf_get_height(pix.get());
    OcrPage page;
    // Narrow images read better enlarged; the enlarged bitmap must stay within the budget, so a
    // tall, narrow image is read at its own size.
    if (enlarge_narrow && w < kEnlargeBelowWidth && 4ull * static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= max_pixels_) {
      GdkPixbuf* big = gdk_pixbuf_scale_simple(pix.get(), w * 2, h * 2, GDK_INTERP_BILINEAR);
      if (!big) return fail_text(open_error("out of memory"));
      pix.reset(big);
      page.scale = 2.0;
    }
    auto rgb = opaque_rgb(std::move(pix));
    if (!rgb) return fail_text(rgb.error());

    OneThread one_thread;
    auto engine = t_engines.get(tessdata_, langs);
    if (!engine) return fail_text(engine.error());
    tesseract::TessBaseAPI* api = *engine;
    GdkPixbuf* p = rgb->get();
    api->SetImage(gdk_pixbuf_read_pixels(p), gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p),
                  gdk_pixbuf_get_n_channels(p), gdk_pixbuf_get_rowstride(p));
    if (api->Recognize(nullptr) != 0) {
      api->Clear();
      return fail_text("The OCR engine failed to recognise the image");
    }
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it) {
      // The line's own box: word boxes of some scripts (CJK above all) overshoot their line, so
      // each word is kept within it.
      int ll = 0, lt = 0, lr = INT_MAX, lb = INT_MAX;
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || page.lines.empty()) {
          page.lines.emplace_back();
          if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &ll, &lt, &lr, &lb)) ll = lt = 0, lr = lb = INT_MAX;
        }
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        // Blocks of ink that are not type (bars, boxes, rules) come as words of no text: no words.
        if (!text || trim(text.get()).empty()) continue;
        OcrWord word;
        word.text = text.get();
        int l = 0, t = 0, r = 0, b = 0;
        if (it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) {
          l = std::clamp(l, ll, lr);
          r = std::clamp(r, ll, lr);
          t = std::clamp(t, lt, lb);
          b = std::clamp(b, lt, lb);
          word.rect = OcrRect{static_cast<float>(l), static_cast<float>(t), static_cast<float>(r - l),
                              static_cast<float>(b - t)};
        }
        word.confidence = it->Confidence(tesseract::RIL_WORD);
        page.lines.back().words.push_back(std::move(word));
      } while (it->Next(tesseract::RIL_WORD));
    }
    api->Clear();
    std::erase_if(page.lines, [](const OcrTextLine& l) { return l.words.empty(); });
    return page;
  }

  fs::path tessdata_;
  std::uint64_t max_pixels_;
  std::string profile_;
  bool enlarge_narrow_;
};

}  // namespace

std::string tesseract_languages(std::string_view tag, const fs::path& tessdata) {
  auto parts = subtags(tag);
  if (parts.empty() || parts[0].empty()) return {};
  std::string primary = lower(parts[0]);
  std::vector<std::string> rest(parts.begin() + 1, parts.end());
  std::string_view name = data_name(primary, rest);
  if (name.empty() || !has_data(tessdata, name)) return {};
  std::string langs(name);
  // Chinese text is full of Latin words and digits: read it with English alongside.
  if (primary == "zh" && has_data(tessdata, "eng")) langs += "+eng";
  return langs;
}

std::shared_ptr<SystemOcr> make_linux_system_ocr(LinuxSystemOcrOptions options) {
  return std::make_shared<LinuxSystemOcr>(std::move(options));
}

}  // namespace orbitane::platform
