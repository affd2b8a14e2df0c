/*
 * Holds the browser-mode desk as one HTML literal and builds the Content-Security-Policy sent with
 * it. The policy hashes the inline script found in that same literal, so an edit to the script
 * changes both together and nothing has to be updated by hand. At run time the script opens one
 * WebSocket, and each message on it carries a window record, which adds, updates or removes a
 * frame, or a tray record, which updates the icon. Clicks on the icon go back over the same
 * socket.
 */
#include "shell/headless/desk_page.hpp"

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace orbitane::shell {

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it to keep it.
std::string_view desk_page() {
  // The DESK delimiter is needed because the script itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. In the script, frames are keyed by window label,
  // and a frame's address is set only when the record's url differs from the last one, so a resize
  // or title change does not reload the page inside. A lost socket is retried after a second,
  // except when it never opened and the plain request answers 401: then a note replaces the body
  // and retrying stops.
  static constexpr std::string_view kPage = R"DESK(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Orbitane</title>
<link rel="icon" type="image/svg+xml" href="/orbitane.svg">
<style>
html, body { margin: 0; min-height: 100%; background: #2a2d36; color: #d8dae0; font: 12px system-ui, sans-serif; }
#desk { display: flex; flex-wrap: wrap; align-items: flex-start; gap: 20px; padding: 20px; }
figure { margin: 0; }
figcaption { padding: 0 0 4px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
iframe { display: block; border: 0; background: transparent; box-shadow: 0 4px 16px rgba(0, 0, 0, .35); }
figure.transparent iframe { box-shadow: none; }
/* A hidden window: laid out and painted (its timers and animation frames run) but not seen. */
figure.hidden { position: fixed; left: 0; top: 0; opacity: 0; pointer-events: none; z-index: -1; }
#note { padding: 20px; }
/* The application's tray icon: a browser has no tray. */
#tray { position: fixed; top: 6px; right: 10px; width: 24px; height: 24px; cursor: pointer; z-index: 1; }
</style>
</head>
<body>
<img id="tray" hidden alt="">
<div id="desk"></div>
<script>
"use strict";
(() => {
  const token = new URLSearchParams(location.search).get("token") || "";
  const desk = document.getElementById("desk");
  const frames = new Map();
  const tray = document.getElementById("tray");
  let socket = null;
  const trayRecord = (t) => {
    tray.hidden = !t || t.visible === false;
    if (!t) return;
    if (typeof t.icon === "string" && tray.getAttribute("src") !== t.icon) tray.src = t.icon;
    tray.title = typeof t.tooltip === "string" ? t.tooltip : "";
  };
  // Clicks as the desktop's tray takes them: the left one wakes the main window, the right one
  // opens the tray's menu window.
  const click = (button) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ tray: button }));
  };
  tray.addEventListener("click", () => click("left"));
  tray.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    click("right");
  });
  const note = (text) => {
    const p = document.createElement("p");
    p.id = "note";
    p.textContent = text;
    document.body.replaceChildren(p);
  };
  const apply = (w) => {
    if (!w || typeof w.label !== "string") return;
    let fig = frames.get(w.label);
    if (w.state === "closed") {
      if (fig) fig.remove();
      frames.delete(w.label);
      return;
    }
    if (!fig) {
      fig = document.createElement("figure");
      fig.dataset.label = w.label;
      fig.append(document.createElement("figcaption"), document.createElement("iframe"));
      desk.append(fig);
      frames.set(w.label, fig);
    }
    const frame = fig.querySelector("iframe");
    if (typeof w.url === "string" && frame.dataset.url !== w.url) {
      frame.dataset.url = w.url;
      frame.src = w.url;
    }
    if (typeof w.title === "string") {
      frame.title = w.title;
      fig.querySelector("figcaption").textContent = w.title + "  (" + w.label + ")";
    }
    if (w.width > 0) frame.style.width = w.width + "px";
    if (w.height > 0) frame.style.height = w.height + "px";
    fig.classList.toggle("hidden", w.visible === false);
    fig.classList.toggle("transparent", w.transparent === true);
    fig.querySelector("figcaption").hidden = w.decorations === false;
  };
  // One WebSocket, as the pages use: a long stream per page would take up the browser's few
  // connections per host.
  const follow = () => {
    let opened = false;
    const ws = new WebSocket(location.origin.replace(/^http/, "ws") + "/ws?token=" + encodeURIComponent(token));
    socket = ws;
    ws.onopen = () => { opened = true; };
    ws.onmessage = (e) => {
      try {
        const m = JSON.parse(e.data);
        if (m && m.window) apply(m.window);
        if (m && "tray" in m) trayRecord(m.tray);
      } catch (err) {
        // not a record
      }
    };
    ws.onclose = async () => {
      if (!opened) {
        // A refused token is told over plain HTTP.
        try {
          const res = await fetch("/ws?token=" + encodeURIComponent(token), { cache: "no-store" });
          if (res.status === 401) return note("This address carries no valid token: open the address the program printed.");
        } catch (err) {
          // the program went away
        }
      }
      // the program went away or restarts its bridge: try again
      setTimeout(follow, 1000);
    };
  };
  follow();
})();
</script>
</body>
</html>
)DESK";
  return kPage;
}

// Built on the first call and kept; initialisation of a local static is thread-safe, so concurrent
// first requests get the same string.
const std::string& desk_page_policy() {
  static const std::string policy = [] {
    std::string_view page = desk_page();
    constexpr std::string_view open = "<script>", close = "</script>";
    // Skips the 8 characters of the opening tag. The search is for the exact text, so the tag must
    // stay free of attributes.
    auto from = page.find(open) + open.size();
    // Browsers hash every byte between the tags, so the slice keeps the line break after the
    // opening tag and the one before the closing tag. Trimming either would change the hash and
    // the browser would refuse to run the script.
    std::string_view script = page.substr(from, page.find(close, from) - from);
    // Whatever is not listed falls back to 'none'. The data: source lets the tray show an icon
    // sent inline, and connect-src covers both the WebSocket and the fetch that checks for a
    // refused token.
    return "default-src 'none'; script-src 'sha256-" + base64::encode(sha256::digest(script)) +
           "'; style-src 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; frame-src 'self'; "
           "base-uri 'none'; form-action 'none'; object-src 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

}  // namespace orbitane::shell
