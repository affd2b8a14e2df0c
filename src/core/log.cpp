/*
 * Sends levelled messages through one shared spdlog logger and writes component lines straight to
 * the standard streams. write, flush and app reach the logger through current, which builds a
 * standard-output one on first use; init swaps in a configured one under the same mutex. Component
 * lines bypass the logger and have a mutex of their own. The quoting helpers keep control
 * characters in a value from breaking its line.
 */
#include "core/log.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orbitane::log {
namespace {

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;
std::mutex g_line_mu;

std::shared_ptr<spdlog::logger> make_default() {
  auto l = std::make_shared<spdlog::logger>("orbitane", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  l->set_level(spdlog::level::info);
  l->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v", spdlog::pattern_time_type::local);
  return l;
}

// Returns a shared owner, so write and flush keep their logger alive even if init swaps g_logger
// meanwhile.
std::shared_ptr<spdlog::logger> current() {
  std::lock_guard lk(g_mu);
  if (!g_logger) g_logger = make_default();
  return g_logger;
}

}  // namespace

void init(const Config& c) {
  std::vector<spdlog::sink_ptr> sinks;
  if (c.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (!c.dir.empty()) {
    std::error_code ec;
    // An error here is not reported at once; it shows when the file sink below cannot open its
    // file.
    std::filesystem::create_directories(c.dir, ec);
    // The rotating sink counts rotated files besides the current one.
    std::size_t rotated = c.max_files > 0 ? c.max_files - 1 : 0;
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (c.dir / c.file_name).string(), c.max_file_size, rotated));
    } catch (const spdlog::spdlog_ex& e) {
      std::fprintf(stderr, "[Log] cannot open log file in %s: %s\n", c.dir.c_str(), e.what());
    }
  }
  auto l = std::make_shared<spdlog::logger>("orbitane", sinks.begin(), sinks.end());
  l->set_level(to_spd(c.level));
  l->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v", spdlog::pattern_time_type::local);
  l->flush_on(spdlog::level::info);
  // Locked only for the swap, so opening files above does not hold up threads that are logging.
  std::lock_guard lk(g_mu);
  g_logger = std::move(l);
}

spdlog::logger& app() { return *current(); }

// The text is passed as an argument, so braces in it are not read as format fields.
void write(Level level, std::string_view text) { current()->log(to_spd(level), "{}", text); }

void flush() { current()->flush(); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string inline_text(std::string_view text) {
  std::string q = log::quoted(text);
  // quoted puts a quote at both ends, so the size is at least 2 even for empty text.
  return q.substr(1, q.size() - 2);
}

std::string debug_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string q = log::quoted(*value);
  for (std::size_t at; (at = q.find("\\u{0}")) != std::string::npos;) q.replace(at, 5, "\\0");
  return "Some(" + q + ")";
}

// Shares its mutex with err, so lines of the two streams do not mix on one terminal.
void out(std::string_view line) {
  std::lock_guard lk(g_line_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void err(std::string_view line) {
  std::lock_guard lk(g_line_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace orbitane::log
