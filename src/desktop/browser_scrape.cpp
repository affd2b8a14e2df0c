/*
 * Takes a freshly launched browser through one page visit over its DevTools pipe: open a tab,
 * navigate, wait for the matching lifecycle event, evaluate the script and, if that fails and the
 * caller allows it, read a screenshot with the OCR. The steps return a Result, and scrape() stops
 * at a failed step and puts that step's name before the cause. The session id from open_tab
 * addresses the later calls, and the ids from navigate() tell the wait which events count.
 */
#include "desktop/browser_scrape.hpp"

#include <exception>
#include <memory>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "desktop/system_ocr.hpp"

namespace orbitane::desktop {
namespace {

using std::chrono::milliseconds;

// A key that is missing or holds something other than a string gives an empty string, so callers
// need only one test for both.
std::string text_of(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A tab of the browser: its own target, attached with a session of its own, reporting page
// lifecycle events.
Result<std::string> open_tab(DevToolsPipe& devtools, milliseconds limit) {
  // This call and the attach go out with an empty session, because the tab has a session of its
  // own only once the attach has answered.
  auto target = devtools.call("Target.createTarget", Json{{"url", "about:blank"}}, "", limit);
  if (!target) return std::unexpected(target.error());
  const std::string target_id = text_of(*target, "targetId");
  if (target_id.empty()) return fail_text("the browser gave the new tab no id");
  // With flatten, the tab's replies and events travel over this same connection, marked with a
  // sessionId that wait_until_navigated compares.
  auto attached = devtools.call("Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}, "", limit);
  if (!attached) return std::unexpected(attached.error());
  const std::string session = text_of(*attached, "sessionId");
  if (session.empty()) return fail_text("the browser gave the new tab no session");
  // Lifecycle events have to be switched on before navigate() runs, or the wait after it would
  // have nothing to match.
  for (auto [method, params] : {std::pair{"Page.enable", Json::object()},
                                std::pair{"Page.setLifecycleEventsEnabled", Json{{"enabled", true}}}}) {
    if (auto r = devtools.call(method, params, session, limit); !r) return std::unexpected(r.error());
  }
  return session;
}

// The ids that tie lifecycle events to one navigation, so that those of the initial about:blank
// are not taken for it.
struct Navigation {
  std::string frame_id;
  std::string loader_id;  // empty for a navigation within the document
};

// A reply can succeed as a call and still carry errorText, such as net::ERR_NAME_NOT_RESOLVED for
// an unknown host, so that is turned into an error here.
Result<Navigation> navigate(DevToolsPipe& devtools, const std::string& session, const std::string& url,
                            milliseconds limit) {
  auto r = devtools.call("Page.navigate", Json{{"url", url}}, session, limit);
  if (!r) return std::unexpected(r.error());
  if (std::string error = text_of(*r, "errorText"); !error.empty()) return fail_text(std::move(error));
  return Navigation{text_of(*r, "frameId"), text_of(*r, "loaderId")};
}

// Finished: the document of this navigation has loaded with everything it holds, or its network
// has been almost idle (at most two requests open) for a moment after its content was parsed, so a
// request that never ends does not hold the page up.
Status wait_until_navigated(DevToolsPipe& devtools, const std::string& session, const Navigation& nav,
                            milliseconds limit) {
  // A navigation within the document brings no new loader, so waiting for one would run to the
  // limit.
  if (nav.loader_id.empty()) return {};
  bool crashed = false;
  auto event = devtools.wait_event(
      [&](const Json& e) {
        if (text_of(e, "sessionId") != session) return false;
        const std::string method = text_of(e, "method");
        // A crash also ends the wait, since no load event would follow; the flag tells it from a
        // finished load below.
        if (method == "Inspector.targetCrashed") return crashed = true;
        if (method != "Page.lifecycleEvent" || !e.contains("params")) return false;
        const Json& p = e["params"];
        const std::string name = text_of(p, "name");
        // Comparing the loader id drops late events of an earlier document. The frame id is
        // compared only when the navigation reply gave one.
        return (name == "load" || name == "networkAlmostIdle") && text_of(p, "loaderId") == nav.loader_id &&
               (nav.frame_id.empty() || text_of(p, "frameId") == nav.frame_id);
      },
      limit);
  // Three failures are told apart: the wait itself failed, it ended without an event at the limit,
  // or the matching event was the crash.
  if (!event) return std::unexpected(event.error());
  if (!*event) return fail("the page did not finish loading within {}", duration_text(limit));
  if (crashed) return fail_text("the page crashed");
  return {};
}

// What a thrown exception says: the browser's own rendering of it ("Uncaught Error: boom" and its
// stack), or its value when it is no error object.
std::string exception_text(const Json& details) {
  std::string head = text_of(details, "text");
  std::string what;
  if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
    what = text_of(*ex, "description");
    // A string value goes in without its JSON quotes: the text "Uncaught" with the value "boom"
    // gives "Uncaught boom". Other values are written as compact JSON.
    if (what.empty() && ex->contains("value")) {
      const Json& v = (*ex)["value"];
      what = v.is_string() ? v.get<std::string>() : to_compact(v);
    }
  }
  if (head.empty()) return what.empty() ? std::string("the script threw an exception") : what;
  return what.empty() ? head : head + " " + what;
}

// The script's result by value. Error: the cause of a failed evaluation (the browser's refusal, a
// thrown exception, the time-out).
Result<Json> evaluate(DevToolsPipe& devtools, const std::string& session, const std::string& script,
                      const BrowserSettings& s) {
  Json params{{"expression", script},
              {"returnByValue", true},
              {"awaitPromise", false},
              {"timeout", s.script_timeout.count()}};
  // The browser stops the script itself at script_timeout. The pipe waits idle_timeout longer, so
  // the browser's own account of the stopped script can still arrive.
  auto r = devtools.call("Runtime.evaluate", params, session, s.script_timeout + s.idle_timeout);
  if (!r) return std::unexpected(r.error());
  // A thrown exception comes inside a successful reply, so it is looked for before the result.
  if (auto details = r->find("exceptionDetails"); details != r->end() && details->is_object()) {
    return fail_text(exception_text(*details));
  }
  // A result without a value member, as for undefined, falls through to the empty object below,
  // and so does null.
  if (auto result = r->find("result"); result != r->end() && result->is_object()) {
    if (auto value = result->find("value"); value != result->end() && !value->is_null()) return std::move(*value);
  }
  return Json::object();
}

// The picture stays in base64 as the browser sends it, because system_ocr_base64 does the
// decoding.
Result<std::string> screenshot_base64(DevToolsPipe& devtools, const std::string& session, milliseconds limit) {
  auto r = devtools.call("Page.captureScreenshot", Json{{"format", "png"}, {"fromSurface", true}}, session, limit);
  if (!r) return std::unexpected(r.error());
  auto data = r->find("data");
  if (data == r->end() || !data->is_string()) return fail_text("the browser sent no image");
  return data->get<std::string>();
}

Result<Json> scrape(platform::Processes& processes, platform::SystemOcr& ocr, const BrowserSettings& settings,
                    const std::string& url, const std::string& script, bool enable_ocr_fallback,
                    const CancelToken* cancel) {
  log::out("[Browser] Starting scrape for: " + log::quoted(url));
  auto launched = HeadlessBrowser::launch(processes, settings, cancel);
  if (!launched) return fail_text(with_cause("Failed to launch browser: ", launched.error()));
  // `browser` and `devtools` refer into `launched` and must not be used after the reset in the OCR
  // branch.
  HeadlessBrowser& browser = **launched;
  DevToolsPipe& devtools = browser.devtools();

  auto session = open_tab(devtools, settings.idle_timeout);
  if (!session) return fail_text(with_cause("Failed to create tab: ", session.error()));
  auto nav = navigate(devtools, *session, url, settings.navigation_timeout);
  if (!nav) return fail_text(with_cause("Navigation failed: ", nav.error()));
  if (auto waited = wait_until_navigated(devtools, *session, *nav, settings.navigation_timeout); !waited) {
    return fail_text(with_cause("Wait failed: ", waited.error()));
  }

  log::out("[Browser] Executing script...");
  auto value = evaluate(devtools, *session, script, settings);
  if (value) {
    log::out("[Browser] Script success");
    return value;
  }
  // Serves every outcome from here on: the plain error without the fallback, original_error when
  // the OCR succeeds, and part of the message when it fails as well.
  const std::string script_error = with_cause("Script execution failed: ", value.error());
  log::out("[Browser] Error: " + log::quoted(script_error));
  if (!enable_ocr_fallback) return fail_text(script_error);

  log::out("[Browser] Attempting OCR fallback...");
  auto shot = screenshot_base64(devtools, *session, settings.idle_timeout);
  // The browser is not needed for reading the picture.
  launched->reset();
  // Checked only after the reset, so the browser is ended early whether or not the screenshot
  // worked; `shot` holds its own copy of the text.
  if (!shot) return fail_text(with_cause("Screenshot failed: ", shot.error()));
  auto text = system_ocr_base64(ocr, *shot);
  if (!text) return fail("Script failed ({}) AND OCR failed: {}", script_error, text.error());
  return Json{{"content", std::move(*text)}, {"original_error", script_error}, {"type", "ocr_fallback"}};
}

}  // namespace

// Expected failures come back from scrape() as a Result; this wrapper turns exceptions derived
// from std::exception into the same form.
Result<Json> browser_scrape(platform::Processes& processes, platform::SystemOcr& ocr, const BrowserSettings& settings,
                            const std::string& url, const std::string& script, bool enable_ocr_fallback,
                            const CancelToken* cancel) {
  try {
    return scrape(processes, ocr, settings, url, script, enable_ocr_fallback, cancel);
  } catch (const std::exception& e) {
    // Out of memory, most likely; the browser has been ended as the stack unwound.
    return fail("Browser scrape failed: {}", e.what());
  }
}

Result<std::string> system_ocr_base64(platform::SystemOcr& ocr, std::string_view base64) {
  // Malformed base64 ends here, before the engine is asked for anything.
  auto bytes = base64::decode_strict(base64);
  if (!bytes) return fail_text(with_cause("Base64 decode failed: ", bytes.error()));
  const std::string_view tag = ocr.is_language_supported("zh-Hans") ? "zh-Hans" : "";
  auto page = ocr.recognize_encoded(*bytes, tag);
  if (!page) return fail_text(page.error());
  return assemble_lines(*page).full_text;
}

}  // namespace orbitane::desktop
