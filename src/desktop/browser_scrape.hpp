#pragma once
// The headless-browser scraping skill: opens a page in a headless browser of its own, runs a
// script in it and answers what the script produced; when the script cannot be run and the caller
// asks for it, reads the page's screenshot with the system OCR instead.
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop/headless_browser.hpp"
#include "platform/process.hpp"
#include "platform/system_ocr.hpp"

namespace orbitane::desktop {

// scrape_webpage {url, script, enableOcrFallback}. Launches a browser, opens a tab, navigates it
// to `url`, waits until the page has finished loading (loaded, or its network almost idle), evaluates
// `script` (a returned promise is not awaited) and answers its result by value: a string, a finite
// number, a boolean, an array or an object as that JSON value; null, undefined, NaN, an infinity
// and anything else without a JSON value as {}.
//
// A script that throws, is stopped at the script time-out or whose result cannot be handed over
// fails with "Script execution failed: " and the cause. With `enable_ocr_fallback` the page's PNG
// screenshot is read instead, answering {"content": text, "original_error": that text, "type":
// "ocr_fallback"}.
//
// Other errors: "Failed to launch browser: ", "Failed to create tab: ", "Navigation failed: ",
// "Wait failed: ", "Screenshot failed: ", each followed by the cause; "Script failed (" + the
// script error text + ") AND OCR failed: " + the OCR error. The browser is ended before the call
// returns, on every path. Blocks its thread for the whole call.
Result<Json> browser_scrape(platform::Processes& processes, platform::SystemOcr& ocr, const BrowserSettings& settings,
                            const std::string& url, const std::string& script, bool enable_ocr_fallback,
                            const CancelToken* cancel = nullptr);

// The text of an image given as base64 (standard alphabet, padding required), read at its own
// size: in "zh-Hans" when the engine has it, else in the user's profile languages. Lines as the
// system OCR assembles them, joined by line feeds and trimmed. Errors: "Base64 decode failed: "
// and the cause; the engine's own text.
Result<std::string> system_ocr_base64(platform::SystemOcr& ocr, std::string_view base64);

}  // namespace orbitane::desktop
