/*
 * Both recognitions work in the same order: the call is recorded and may fail as scripted,
 * scripted_page() checks the language and copies the page, and only then is the image checked. An
 * unsupported language is therefore reported even when the file is missing. The mutex here is the
 * class's own, separate from the recorder's, and record() has released the latter before
 * scripted_page() locks.
 */
#include "platform/sim/system_ocr.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orbitane::platform {

bool SimSystemOcr::is_language_supported(std::string_view tag) {
  std::lock_guard lk(mu_);
  return supported_.contains(std::string(tag));
}

std::vector<std::string> SimSystemOcr::profile_languages() {
  std::lock_guard lk(mu_);
  return profile_;
}

Result<OcrPage> SimSystemOcr::recognize_file(const std::filesystem::path& image, std::string_view tag) {
  const std::string lang = tag.empty() ? std::string("-") : std::string(tag);
  if (auto st = record("recognize " + image.string() + " " + lang, "recognize", image.string()); !st) {
    return fail_text(st.error());
  }
  auto page = scripted_page(tag);
  if (!page) return page;
  if (!std::ifstream(image, std::ios::binary)) {
    return fail("Failed to open image: {}: {}", image.string(), std::strerror(errno));
  }
  return page;
}

Result<OcrPage> SimSystemOcr::recognize_encoded(std::string_view bytes, std::string_view tag) {
  const std::string lang = tag.empty() ? std::string("-") : std::string(tag);
  if (auto st = record(fmt::format("recognize_encoded {} {}", bytes.size(), lang), "recognize", "<memory>"); !st) {
    return fail_text(st.error());
  }
  auto page = scripted_page(tag);
  if (!page) return page;
  if (bytes.empty()) return fail_text("Failed to open image: the image is empty");
  // Changes this call's copy only: a scale of 2 given to set_page() still comes back from
  // recognize_file().
  page->scale = 1.0;  // never enlarged
  return page;
}

Result<OcrPage> SimSystemOcr::scripted_page(std::string_view tag) {
  std::lock_guard lk(mu_);
  // Tags are compared as whole strings, so with only "en-US" supported both "en" and "en-us" are
  // refused.
  if (!tag.empty() && !supported_.contains(std::string(tag))) return fail("The OCR language {} is not installed", tag);
  if (tag.empty()) {
    bool any = false;
    // One supported tag is enough: a profile of "de-DE" and "en-US" passes when only "en-US" is
    // supported, while an empty profile fails.
    for (const auto& t : profile_) any = any || supported_.contains(t);
    if (!any) return fail_text("No OCR language is installed for the user profile languages");
  }
  return page_;
}

void SimSystemOcr::set_page(OcrPage page) {
  std::lock_guard lk(mu_);
  page_ = std::move(page);
}

void SimSystemOcr::set_supported(std::set<std::string> tags) {
  std::lock_guard lk(mu_);
  supported_ = std::move(tags);
}

void SimSystemOcr::set_profile_languages(std::vector<std::string> tags) {
  std::lock_guard lk(mu_);
  profile_ = std::move(tags);
}

std::shared_ptr<SimSystemOcr> make_sim_system_ocr() { return std::make_shared<SimSystemOcr>(); }

}  // namespace orbitane::platform
