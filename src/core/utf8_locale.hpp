#pragma once
// libarchive turns entry names between UTF-8 and the archive's own encodings through the calling
// thread's locale, and the process's may be "C" (nobody called setlocale): names outside ASCII
// are then lost or break the archive. While one of these lives, the calling thread uses a UTF-8
// character type (uselocale: no other thread is touched).
#include <locale.h>

namespace orbitane {

class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_) before_ = uselocale(utf8_);
  }
  ~Utf8ThreadLocale() {
    if (!utf8_) return;
    uselocale(before_);
    freelocale(utf8_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t utf8_;
  locale_t before_ = static_cast<locale_t>(0);
};

}  // namespace orbitane
