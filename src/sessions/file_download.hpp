#pragma once
// The file download command: one GET streamed straight into a file chosen by the interface, with
// `download_progress` events to every window. No resume, no retry, no cancel.
//
// Blocking (the transfer runs on the calling thread): run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

struct sockaddr;

namespace orbitane::sessions {

inline constexpr std::string_view kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
    "Safari/537.36 OrbitaneUpdater";

inline constexpr std::string_view kDownloadProgressEvent = "download_progress";

struct DownloadSettings {
  std::chrono::milliseconds total_timeout{600'000};  // from sending until the last byte
  // An event goes out once more than this many whole milliseconds passed since the last one.
  std::chrono::milliseconds event_interval{50};
  std::filesystem::path extra_ca_file;  // trusted on top of the system store (tests); empty: none
  // Media downloads (addresses a model wrote): the largest body taken, and which connection
  // addresses are admitted (empty: public addresses only; tests admit their loopback server).
  std::uint64_t max_media_bytes = 200u << 20;
  std::function<bool(const sockaddr*)> admit_address;
};

// Decides when a progress event is due: more than `interval` whole milliseconds (truncated) on
// the monotonic clock since the last event, or since the start.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(Clock::time_point start, std::chrono::milliseconds interval) : last_(start), interval_(interval) {}
  // True when an event is due at `now`; that event then counts as sent at `now`.
  bool due(Clock::time_point now) {
    if (std::chrono::floor<std::chrono::milliseconds>(now - last_) <= interval_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
  std::chrono::milliseconds interval_;
};

// The payload of `download_progress`: {id, downloaded, total}, keys in that order; total is null
// when the response declared no length.
OrderedJson download_progress(std::string_view id, std::uint64_t downloaded, std::optional<std::uint64_t> total);

// fs_download_file {id, url, targetPath}: answers null once the whole body is in the file.
// Failures: the client's text; "Download failed with status: 404 Not Found" (nothing written);
// "Failed to create directory: {}"; the system's text when the file cannot be created; "Error
// while downloading file: {}" when the body breaks off (also a chunked body cut short) or the time
// limit passes; "Error while writing to file: {}". A failure after the file was created leaves
// the bytes received so far. A raised `cancel` token ends the transfer: "Error while downloading
// file: cancelled".
//
// `public_only` (an address a model or a page chose): connections go only to public addresses,
// redirects included ("Refused to connect to {address}"); nothing is left at the target when
// refused. `media_only` (an address from a model's answer): as `public_only`, and the answer
// must be an image, video or audio ("Download refused: not a media file ({type})") of at most
// `max_media_bytes` ("Download refused: larger than {n} bytes"); on any failure nothing is left
// at the target.
Result<Json> fs_download_file(EventEmitter& events, const std::string& id, const std::string& url,
                              const std::string& target_path, const DownloadSettings& settings = {},
                              const CancelToken* cancel = nullptr, bool media_only = false,
                              bool public_only = false);

}  // namespace orbitane::sessions
