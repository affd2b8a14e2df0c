/*
 * Streams one HTTP response into a file and reports progress on the way. fs_download_file sets up
 * the client, then perform() drives two handlers: the head handler vets the response and opens the
 * file, the body handler writes each piece, counts it and emits an event when the throttle allows.
 * A handler stops the transfer by answering false, leaving its reason in a local string that is
 * turned into the command's error afterwards. The handlers capture these locals by reference, so
 * they are valid only during this call.
 */
#include "sessions/file_download.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/http_client.hpp"
#include "core/public_address.hpp"

namespace orbitane::sessions {
namespace fs = std::filesystem;

namespace {

// Writes all of `data`, repeating writes the system interrupted. Error: the system's text.
Status write_all(int fd, std::string_view data) {
  // A write may take only part of the data; the rest is offered again. Zero bytes taken counts as
  // an error, as the loop might otherwise never end.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_text(std::strerror(errno));
    }
    if (n == 0) return fail_text("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the target's folder when it cannot be looked at; an existing one (even a file) is left.
Status prepare_folder(const fs::path& target) {
  fs::path parent = target.parent_path();
  // A bare file name has no parent: it lies in the working folder, and there is nothing to make.
  if (parent.empty()) return {};
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("Failed to create directory: {}", ec.message());
  return {};
}

// Owns the descriptor of the target file, -1 while none is open. create() overwrites the
// descriptor without closing an earlier one, so it is called once per object.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status create(const fs::path& p) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail_text(std::strerror(errno));
    return {};
  }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Reset so that the destructor does not close the number again; by then it could belong to
    // another file.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Only the header's side is lowered, so the prefixes must be written in lower case. " Image/PNG"
// passes after its blank is skipped, "application/octet-stream" does not; parameters after the
// type play no part.
bool is_media_type(std::string_view type) {
  auto lower = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
  };
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return lower(type, "image/") || lower(type, "video/") || lower(type, "audio/");
}

}  // namespace

OrderedJson download_progress(std::string_view id, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["downloaded"] = downloaded;
  j["total"] = total ? OrderedJson(*total) : OrderedJson(nullptr);
  return j;
}

Result<Json> fs_download_file(EventEmitter& events, const std::string& id, const std::string& url,
                              const std::string& target_path, const DownloadSettings& settings,
                              const CancelToken* cancel, bool media_only, bool public_only) {
  // The page names the file; a NUL would make the system write to a shorter path.
  if (target_path.find('\0') != std::string::npos) return fail_text("Invalid target path: it contains a NUL byte");
  const fs::path target(target_path);

  http::ClientOptions o;
  o.user_agent = std::string(kDownloadUserAgent);
  o.connect_timeout = std::chrono::milliseconds(0);
  o.read_timeout = std::chrono::milliseconds(0);
  o.total_timeout = settings.total_timeout;
  o.max_redirects = 10;
  o.extra_ca_file = settings.extra_ca_file;
  // A plain download gets no address filter. With either flag a filter from the settings takes
  // precedence over the default one.
  if (media_only || public_only) o.admit_address = settings.admit_address ? settings.admit_address : is_public_socket_address;
  auto client = http::Client::create(std::move(o));
  if (!client) return std::unexpected(client.error());

  File file;
  std::string bad_status, file_error, write_error, refused;
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  std::optional<ProgressThrottle> throttle;

  http::Handlers h;
  // Status, type and declared length are checked before the folder is made and the file opened.
  // Opening truncates, so a response turned away here leaves an existing target as it was.
  h.on_head = [&](const http::Response& r) {
    if (r.status < 200 || r.status > 299) {
      bad_status = http::status_text(r.status);
      return false;
    }
    total = r.content_length;
    if (media_only) {
      auto type = r.header("content-type");
      if (!type || !is_media_type(*type)) {
        refused = fmt::format("Download refused: not a media file ({})", type ? std::string(*type) : "no type");
        return false;
      }
      // Spares the transfer when the declared length is already too large; the body handler counts
      // again, since a response may declare none.
      if (total && *total > settings.max_media_bytes) {
        refused = fmt::format("Download refused: larger than {} bytes", settings.max_media_bytes);
        return false;
      }
    }
    if (auto st = prepare_folder(target); !st) {
      file_error = st.error();
      return false;
    }
    if (auto st = file.create(target); !st) {
      file_error = st.error();
      return false;
    }
    // Must be set before the first piece, because the body handler uses it unchecked. The first
    // interval is counted from here, not from the start of the request.
    throttle.emplace(ProgressThrottle::Clock::now(), settings.event_interval);
    return true;
  };
  h.on_body = [&](std::string_view piece) {
    // Tested before writing, so the file never grows past the limit. With the default of 209715200
    // bytes and 209715000 received, a piece of 200 is still taken and one of 201 is refused.
    if (media_only && downloaded + piece.size() > settings.max_media_bytes) {
      refused = fmt::format("Download refused: larger than {} bytes", settings.max_media_bytes);
      return false;
    }
    if (auto st = write_all(file.fd(), piece); !st) {
      write_error = st.error();
      return false;
    }
    downloaded += piece.size();
    if (throttle->due(ProgressThrottle::Clock::now())) {
      events.emit_ordered(kDownloadProgressEvent, download_progress(id, downloaded, total));
    }
    return true;
  };

  http::Request req;
  req.url = url;
  http::Outcome out = (*client)->perform(req, h, cancel);
  auto failed = [&](Result<Json> r) {
    // A medium cut short is no medium: nothing stays at the target.
    if (media_only && file.fd() >= 0) {
      file.close();
      std::error_code ec;
      fs::remove(target, ec);
    }
    return r;
  };
  // Our own reasons are looked at before the client's outcome, which would describe a stop we
  // asked for in less exact words. A bad status and a file that could not be opened skip the
  // cleanup, as no descriptor is open then.
  if (!refused.empty()) return failed(fail_text(refused));
  if (!bad_status.empty()) return fail("Download failed with status: {}", bad_status);
  if (!file_error.empty()) return fail_text(file_error);
  if (!write_error.empty()) return failed(fail("Error while writing to file: {}", write_error));
  if (out.end == http::Outcome::End::cancelled) return failed(fail_text("Error while downloading file: cancelled"));
  if (out.end != http::Outcome::End::complete) {
    std::string cause = out.error.empty() ? std::string("request failed") : out.error;
    // Without a response head the download never began, so the client's text is passed on bare.
    if (!out.head) return failed(fail_text(cause));
    // Broken off, cut short (a chunked body without its last chunk included) or out of time.
    return failed(fail("Error while downloading file: {}", cause));
  }
  // Sent whatever the throttle says: the last pieces may have fallen within the interval, and an
  // empty body has caused no event at all.
  events.emit_ordered(kDownloadProgressEvent, download_progress(id, downloaded, total));
  return Json(nullptr);
}

}  // namespace orbitane::sessions
