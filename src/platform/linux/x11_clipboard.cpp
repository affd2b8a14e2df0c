// The clipboard on X11 is the CLIPBOARD selection: its owner keeps the content and hands it to
// every program that asks. Writing makes a thread of ours the owner (its own connection, a hidden
// window) until another program takes the selection (XFixes tells, and so does SelectionClear).
// It offers TARGETS, TIMESTAMP and the content's targets; content larger than one chunk goes in
// INCR steps. Reading asks the owner over a connection of the call's own.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "core/utf8.hpp"
#include "platform/linux/x11_display.hpp"

namespace orbitane::platform {
namespace {

using x11::Reply;
using Clock = std::chrono::steady_clock;

// Content up to this size goes in one property; larger content in INCR chunks of this size.
constexpr std::size_t kChunk = 256 * 1024;
// An INCR transfer whose requestor has not moved for this long is dropped.
constexpr auto kTransferTimeout = std::chrono::seconds(10);

ClipboardError failed(std::string detail) { return {ClipboardError::Kind::failed, std::move(detail)}; }

// One write's content, keyed by the target a requestor may ask for. An offer carries its own type
// because the two can differ: TEXT is answered with bytes typed UTF8_STRING.
struct Content {
  struct Offer {
    xcb_atom_t type;
    std::string bytes;
  };
  std::map<xcb_atom_t, Offer> targets;
  // Left unset by write_files, so reading back our own copied files reports no_text.
  std::optional<std::string> text;  // what a read of our own clipboard answers
};

// STRING is Latin-1: a code point up to U+00FF becomes the byte of the same number ("é" gives
// 0xE9), a higher one such as "€" becomes "?".
std::string latin1_of(std::string_view utf8_text) {
  std::string out;
  for (char32_t c : utf8::decode(utf8_text)) out += c <= 0xFF ? static_cast<char>(c) : '?';
  return out;
}

std::string utf8_of_latin1(std::string_view s) {
  std::string out;
  // The loop variable must be unsigned: the byte 0xE9 has to reach append as code point 233, not
  // as a negative number.
  for (unsigned char c : s) utf8::append(out, c);
  return out;
}

// A file URI: every byte but the unreserved ones and "/" written as %XX, so quotes, semicolons,
// spaces and brackets in a path survive.
std::string file_uri(const std::filesystem::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.native()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Public calls may come from other threads than the owner thread. Writes are queued for that
// thread through own(), which waits for the outcome; read_text works on the calling thread and
// shares only offered_ and owner_window_ with it.
class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::shared_ptr<X11Display> d) : display_(std::move(d)) {}

  ~X11Clipboard() override {
    std::unique_lock lk(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    // Unlock before joining, as the thread takes mu_ itself on its way out. The wake-up is needed
    // because its poll may be waiting without a time limit, and the descriptor is closed after the
    // join because that poll uses it.
    lk.unlock();
    wake();
    thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  ClipboardResult<std::string> read_text() override;
  ClipboardResult<void> write_text(std::string_view text) override {
    auto c = std::make_shared<Content>();
    c->targets[0] = {0, std::string(text)};  // typed below, once the owner's atoms are known
    c->text = std::string(text);
    // Runs on the owner thread, where the atoms are at hand. The text is moved out before the map,
    // with its placeholder key 0, is cleared.
    return own(std::move(c), [](const x11::Atoms& a, Content& c) {
      std::string t = std::move(c.targets[0].bytes);
      c.targets.clear();
      c.targets[a.UTF8_STRING] = {a.UTF8_STRING, t};
      c.targets[a.TEXT] = {a.UTF8_STRING, t};
      c.targets[XCB_ATOM_STRING] = {XCB_ATOM_STRING, latin1_of(t)};
    });
  }
  ClipboardResult<void> write_files(std::span<const std::filesystem::path> files) override {
    std::string uris, gnome = "copy";
    for (const auto& f : files) {
      uris += file_uri(f) + "\r\n";
      gnome += "\n" + file_uri(f);
    }
    auto c = std::make_shared<Content>();
    return own(std::move(c), [uris, gnome](const x11::Atoms& a, Content& c) {
      c.targets[a.uri_list] = {a.uri_list, uris};
      c.targets[a.gnome_copied_files] = {a.gnome_copied_files, gnome};
    });
  }

 private:
  using Typer = std::function<void(const x11::Atoms&, Content&)>;

  // The eventfd keeps a count, so a wake-up sent before the thread reaches its poll is not lost.
  // Several may merge into one, which is enough since the thread takes the whole queue at once.
  void wake() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Hands the content to the owner thread (starting it when needed) and waits for its answer.
  ClipboardResult<void> own(std::shared_ptr<Content> content, Typer type) {
    // The queued task refers to this local promise, so own() must not return between queueing the
    // task and its answer. For the same reason run() has to execute each task it finds, even after
    // the connection has broken.
    std::promise<ClipboardResult<void>> answer;
    auto result = answer.get_future();
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable() || thread_done_) {
        // Joining with mu_ held does not deadlock: once thread_done_ is visible, the old thread
        // just answers leftover writes, and with x_ null take_selection returns before it would
        // lock mu_.
        if (thread_.joinable()) thread_.join();
        auto conn = x11::open_connection(display_->options().display);
        if (!conn) return std::unexpected(failed(conn.error()));
        if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) return std::unexpected(failed("cannot make the clipboard thread's wake-up"));
        thread_done_ = false;
        // The thread's lambda shares ownership of the connection, which keeps the raw pointer x_
        // valid for as long as run() uses it.
        thread_ = std::thread([this, c = *conn] { run(c); });
      }
      queue_.push_back([this, content = std::move(content), type = std::move(type), &answer]() mutable {
        answer.set_value(take_selection(std::move(content), type));
      });
    }
    // Wake after queueing: the other way round the thread could find the queue empty, go back to
    // an unlimited poll and leave this call waiting.
    wake();
    return result.get();
  }

  // ---- the owner thread ------------------------------------------------------------------

  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const Content> content;  // keeps the bytes while the transfer runs
    // Points into the map inside `content`, so it is valid just as long as that pointer is held.
    const std::string* bytes;
    std::size_t offset = 0;
    // When the last chunk was written (at first, when the transfer began); expire_transfers
    // measures from here.
    Clock::time_point moved;
  };

  // Body of the owner thread: makes the hidden window, then loops over queued writes, X events and
  // a poll until it is told to stop or the connection breaks. The fields from x_ on are touched by
  // this thread alone and need no lock.
  void run(std::shared_ptr<x11::Connection> conn) {
    x_ = conn.get();
    const auto& a = x_->atoms;
    window_ = xcb_generate_id(x_->c);
    // Property events on our own window are what server_time waits for.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(x_->c, XCB_COPY_FROM_PARENT, window_, x_->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x_->screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    if (x_->xfixes) {
      xcb_xfixes_select_selection_input(x_->c, window_, a.CLIPBOARD,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    owner_window_ = window_;
    xcb_flush(x_->c);
    const xcb_query_extension_reply_t* fx = xcb_get_extension_data(x_->c, &xcb_xfixes_id);
    // XFixes events are numbered from a base the server assigns; 0 stands for no extension, and
    // handle() then relies on SelectionClear.
    xfixes_event_ = fx && fx->present ? fx->first_event : 0;
    while (true) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lk(mu_);
        if (stopping_) break;
        // Swapped out so that the work runs without mu_, which take_selection locks again.
        work.swap(queue_);
      }
      for (auto& f : work) f();
      // Drain events after the queued work and before the poll: the round trips in that work may
      // already have moved events from the socket into xcb's own queue, where poll would not see
      // them.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(x_->c)) {
        handle(ev);
        std::free(ev);
      }
      if (x_->broken()) break;
      expire_transfers();
      // With no transfer running the poll has no time limit; otherwise it returns at least once a
      // second so that stalled transfers are noticed.
      pollfd fds[2] = {{xcb_get_file_descriptor(x_->c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, transfers_.empty() ? -1 : 1000);
      if (fds[1].revents & POLLIN) {
        // Reading sets the count back to zero; without it the next poll would return at once,
        // again and again.
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
    drop_content();
    owner_window_ = 0;
    x_ = nullptr;
    std::deque<std::function<void()>> left;
    {
      // Emptying the queue and setting thread_done_ under one lock leaves no gap: a write is
      // either in `left` and gets answered, or sees the flag and starts a new thread.
      std::lock_guard lk(mu_);
      left.swap(queue_);
      thread_done_ = true;
    }
    // Writes that came while the connection broke are answered (with the failure) by the end.
    for (auto& f : left) f();
  }

  // Forgets the content once another program owns the selection; read_text then asks the real
  // owner. Takes mu_, so it must not be called with the lock held.
  void drop_content() {
    content_.reset();
    transfers_.clear();
    std::lock_guard lk(mu_);
    offered_.reset();
  }

  // The server's time now, from a property change of our own window.
  std::optional<xcb_timestamp_t> server_time() {
    // Appending zero bytes leaves the property as it is, yet the server still reports the change,
    // and that event carries its time.
    xcb_change_property(x_->c, XCB_PROP_MODE_APPEND, window_, x_->atoms.ORBITANE_TIME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(x_->c);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      xcb_generic_event_t* ev = xcb_poll_for_event(x_->c);
      if (!ev) {
        if (x_->broken()) return std::nullopt;
        pollfd p{xcb_get_file_descriptor(x_->c), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      std::optional<xcb_timestamp_t> t;
      if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->window == window_ && p->atom == x_->atoms.ORBITANE_TIME) t = p->time;
      }
      // Events that arrive during the wait are handled, not discarded, so a paste requested at
      // this moment still gets its answer.
      if (!t) handle(ev);
      std::free(ev);
      if (t) return t;
    }
    return std::nullopt;
  }

  ClipboardResult<void> take_selection(std::shared_ptr<Content> content, const Typer& type) {
    // x_ is null once run() has left its loop; this is how writes still queued by then fail.
    if (!x_) return std::unexpected(failed("the clipboard's connection to the display broke"));
    type(x_->atoms, *content);
    // A real server time is needed rather than XCB_CURRENT_TIME: it becomes owned_since_, which
    // answers TIMESTAMP and is compared with the time of each request.
    auto t = server_time();
    if (!t) return std::unexpected(failed("the display did not answer"));
    xcb_set_selection_owner(x_->c, window_, x_->atoms.CLIPBOARD, *t);
    // Setting the owner has no reply, and the server silently ignores a time older than the
    // selection's last change. Asking for the owner shows whether we got it.
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(x_->c, xcb_get_selection_owner(x_->c, x_->atoms.CLIPBOARD), nullptr));
    if (!owner || owner->owner != window_) {
      return std::unexpected(failed("Could not place the specified text to the clipboard"));
    }
    // The old content and its transfers are replaced only after the server has confirmed us, so a
    // refused write does not discard them here.
    transfers_.clear();
    owned_since_ = *t;
    content_ = std::move(content);
    // read_text looks at offered_ from other threads, hence the lock; content_ is the owner
    // thread's own pointer to the same object.
    std::lock_guard lk(mu_);
    offered_ = content_;
    return {};
  }

  // Dispatches one event and leaves freeing it to the caller. The mask removes the top bit, which
  // marks events sent by another client.
  void handle(xcb_generic_event_t* ev) {
    std::uint8_t type = ev->response_type & 0x7F;
    const auto& a = x_->atoms;
    if (type == XCB_SELECTION_REQUEST) {
      answer(*reinterpret_cast<xcb_selection_request_event_t*>(ev));
    } else if (type == XCB_SELECTION_CLEAR) {
      auto* c = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      if (c->selection == a.CLIPBOARD) drop_content();
    } else if (xfixes_event_ && type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      // Our own taking of the selection is reported here too; without the owner test it would drop
      // the content just placed.
      if (n->selection == a.CLIPBOARD && n->owner != window_) drop_content();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (p->state == XCB_PROPERTY_DELETE) next_chunk(p->window, p->atom);
    }
  }

  void answer(const xcb_selection_request_event_t& req) {
    const auto& a = x_->atoms;
    // Old clients may leave the property empty; the target's name then serves as the property.
    xcb_atom_t prop = req.property == XCB_ATOM_NONE ? req.target : req.property;
    bool ok = false;
    // A request dated before we became owner was meant for the previous one: with owned_since_
    // 5000, time 4900 is refused and 5000 is served.
    bool current = req.time == XCB_CURRENT_TIME || req.time >= owned_since_;
    if (content_ && req.selection == a.CLIPBOARD && current) {
      if (req.target == a.TARGETS) {
        std::vector<xcb_atom_t> list = {a.TARGETS, a.TIMESTAMP};
        for (const auto& [t, offer] : content_->targets) list.push_back(t);
        xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        ok = true;
      } else if (req.target == a.TIMESTAMP) {
        xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_INTEGER, 32, 1, &owned_since_);
        ok = true;
      } else if (auto it = content_->targets.find(req.target); it != content_->targets.end()) {
        const auto& offer = it->second;
        // Exactly 262144 bytes still fit in one property; one byte more starts an INCR transfer.
        if (offer.bytes.size() <= kChunk) {
          xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, req.requestor, prop, offer.type, 8,
                              static_cast<std::uint32_t>(offer.bytes.size()), offer.bytes.data());
        } else {
          // INCR: the size first; each chunk after the requestor deleted the one before.
          std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Must come before the size is written: the requestor's deletion of that property is the
          // signal for the first chunk, and it would be missed if we were not yet listening on its
          // window.
          xcb_change_window_attributes(x_->c, req.requestor, XCB_CW_EVENT_MASK, &events);
          auto size = static_cast<std::uint32_t>(offer.bytes.size());
          xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, req.requestor, prop, a.INCR, 32, 1, &size);
          // Holding content_ as well keeps the bytes alive if a new write replaces it.
          transfers_.push_back({req.requestor, prop, offer.type, content_, &offer.bytes, 0, Clock::now()});
        }
        ok = true;
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    // A notification goes out in either case, as the requestor waits for it; an empty property
    // tells it the request was refused.
    n.property = ok ? prop : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(x_->c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(x_->c);
  }

  // Called for each property deletion seen, and does nothing unless window and property match a
  // transfer. Content of 600 KiB goes out as 256, 256 and 88 KiB, then as an empty chunk.
  void next_chunk(xcb_window_t w, xcb_atom_t prop) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      std::size_t left = it->bytes->size() - it->offset;
      std::size_t n = std::min(left, kChunk);
      // The last, empty chunk ends the transfer.
      xcb_change_property(x_->c, XCB_PROP_MODE_REPLACE, w, prop, it->type, 8, static_cast<std::uint32_t>(n),
                          it->bytes->data() + it->offset);
      if (n == 0) {
        std::uint32_t none = 0;
        // Stops the property events we had asked for on the requestor's window.
        xcb_change_window_attributes(x_->c, w, XCB_CW_EVENT_MASK, &none);
        transfers_.erase(it);
      } else {
        it->offset += n;
        it->moved = Clock::now();
      }
      xcb_flush(x_->c);
      return;
    }
  }

  // A requestor that quit or hangs never deletes the property; its transfer would hold the content
  // and keep the poll ticking.
  void expire_transfers() {
    auto now = Clock::now();
    std::erase_if(transfers_, [now](const Transfer& t) { return now - t.moved > kTransferTimeout; });
  }

  std::shared_ptr<X11Display> display_;
  // Guards queue_, stopping_, thread_done_ and offered_. It is not held while queued work runs or
  // while own() waits for the answer.
  std::mutex mu_;
  std::thread thread_;
  bool stopping_ = false;
  bool thread_done_ = false;
  // Made with the first owner thread and kept for later ones.
  int wake_fd_ = -1;
  std::deque<std::function<void()>> queue_;
  std::shared_ptr<const Content> offered_;   // under mu_: what a read of our own clipboard sees
  // 0 while no owner thread is running. Window ids are unique across the server's clients, so
  // read_text can compare this with an owner seen over its own connection.
  std::atomic<xcb_window_t> owner_window_{0};
  // The owner thread's own.
  x11::Connection* x_ = nullptr;
  xcb_window_t window_ = 0;
  std::uint8_t xfixes_event_ = 0;
  std::shared_ptr<const Content> content_;
  // Server time at which we took the selection; older requests are refused.
  xcb_timestamp_t owned_since_ = 0;
  std::vector<Transfer> transfers_;
};

// Waits for an event on `x` that `pick` takes (it frees every event it is shown); false when the
// deadline passed or the connection broke.
template <class Pick>
bool wait_event(const x11::Connection& x, Clock::time_point deadline, Pick&& pick) {
  while (true) {
    // Empties xcb's queue before polling, since poll sees just the socket. Events `pick` declines
    // are gone, so a caller cannot wait for them later.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(x.c)) {
      bool taken = pick(ev);
      std::free(ev);
      if (taken) return true;
    }
    if (x.broken()) return false;
    // The deadline is checked after the queued events, so one that has already arrived is still
    // taken when time is up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{xcb_get_file_descriptor(x.c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

// Asks for the text as UTF-8, then as Latin-1, and collects it in one piece or in INCR chunks. The
// connection belongs to this call, so its waiting and discarding of events cannot disturb the
// owner thread.
ClipboardResult<std::string> X11Clipboard::read_text() {
  auto conn = x11::open_connection(display_->options().display);
  if (!conn) return std::unexpected(failed(conn.error()));
  const x11::Connection& x = **conn;
  const auto& a = x.atoms;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(x.c, xcb_get_selection_owner(x.c, a.CLIPBOARD), nullptr));
  if (!owner) return std::unexpected(failed("the display did not answer"));
  if (owner->owner == XCB_WINDOW_NONE) return std::unexpected(ClipboardError{ClipboardError::Kind::no_text, {}});
  // Our own content is answered from memory. If it was dropped since the owner was looked up,
  // offered_ is empty and the read goes on through the server.
  if (owner->owner == owner_window_.load()) {
    std::lock_guard lk(mu_);
    if (offered_) {
      if (!offered_->text) return std::unexpected(ClipboardError{ClipboardError::Kind::no_text, {}});
      return *offered_->text;
    }
  }
  auto timeout = display_->options().clipboard_timeout;
  xcb_window_t w = xcb_generate_id(x.c);
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, w, x.root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x.screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  // Reads the whole property and deletes it in one request (the length counts 4-byte units). In an
  // INCR transfer that deletion also tells the owner to send the next chunk.
  auto take_property = [&](bool* incr) -> std::optional<std::string> {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        x.c, xcb_get_property(x.c, 1, w, a.ORBITANE_SELECTION, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x3FFFFFFF), nullptr));
    if (!r) return std::nullopt;
    if (incr) *incr = r->type == a.INCR;
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(r.get()))));
  };
  for (xcb_atom_t target : {a.UTF8_STRING, xcb_atom_t{XCB_ATOM_STRING}}) {
    xcb_convert_selection(x.c, w, a.CLIPBOARD, target, a.ORBITANE_SELECTION, XCB_CURRENT_TIME);
    xcb_flush(x.c);
    xcb_atom_t got = XCB_ATOM_NONE;
    bool answered = wait_event(x, Clock::now() + timeout, [&](xcb_generic_event_t* ev) {
      if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      if (n->requestor != w) return false;
      got = n->property;
      return true;
    });
    if (!answered) {
      return std::unexpected(failed(fmt::format("the clipboard's owner did not answer within {} ms", timeout.count())));
    }
    // The owner refused this target; try the next.
    if (got == XCB_ATOM_NONE) continue;  // not in this form
    bool incr = false;
    auto first = take_property(&incr);
    if (!first) return std::unexpected(failed("the clipboard's content could not be read"));
    // For INCR the first property holds a size, not text, so it is left out of the result.
    std::string bytes = incr ? std::string() : std::move(*first);
    while (incr) {
      // The time limit starts anew for each chunk: a long transfer may take longer than the
      // timeout as long as it keeps moving.
      bool more = wait_event(x, Clock::now() + timeout, [&](xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        // Our own deletions raise property events too; testing for a new value keeps them from
        // being taken for a chunk.
        return p->window == w && p->atom == a.ORBITANE_SELECTION && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!more) {
        return std::unexpected(
            failed(fmt::format("the clipboard's owner stopped sending for {} ms", timeout.count())));
      }
      auto chunk = take_property(nullptr);
      if (!chunk) return std::unexpected(failed("the clipboard's content could not be read"));
      // An empty chunk marks the end of the content.
      if (chunk->empty()) break;
      bytes += *chunk;
    }
    return target == a.UTF8_STRING ? utf8::lossy(bytes) : utf8_of_latin1(bytes);
  }
  // The selection has an owner, but it offers neither text form, an image for example.
  return std::unexpected(ClipboardError{ClipboardError::Kind::no_text, {}});
}

}  // namespace

// Does not contact the display yet: each read opens a connection of its own, and the first write
// starts the owner thread with another.
std::shared_ptr<Clipboard> make_linux_clipboard(std::shared_ptr<X11Display> display) {
  return std::make_shared<X11Clipboard>(std::move(display));
}

}  // namespace orbitane::platform
