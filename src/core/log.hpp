#pragma once
// Two kinds of output:
//  - the levelled application log (start-up and lifecycle lines): Info and above, to standard
//    output and a rotating file in the log folder, local time stamps;
//  - component lines: one line to standard output (or standard error for warnings and failures),
//    each beginning with its bracketed tag, e.g. "[ChatServer] ...".
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog { class logger; }

namespace orbitane::log {

enum class Level { trace, debug, info, warn, error };

struct Config {
  std::filesystem::path dir;            // log folder; empty: standard output only
  std::string file_name = "orbitane.log";
  std::size_t max_file_size = 2'000'000;  // a file that reaches this is rotated
  std::size_t max_files = 5;              // files kept in all, the current one included
  Level level = Level::info;
  bool to_stdout = true;
};

// Sets up the application log; replaces an earlier set-up. Thread-safe once set up.
void init(const Config& config);

// The application logger (a standard-output-only logger until init runs).
spdlog::logger& app();

void write(Level level, std::string_view text);
inline void trace(std::string_view t) { write(Level::trace, t); }
inline void debug(std::string_view t) { write(Level::debug, t); }
inline void info(std::string_view t) { write(Level::info, t); }
inline void warn(std::string_view t) { write(Level::warn, t); }
inline void error(std::string_view t) { write(Level::error, t); }

void flush();

// A value as log lines show it: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text);
// The same without the quotes around it: a value inside a component line, kept on its line.
std::string inline_text(std::string_view text);
// An optional value in debug form: None, or Some("...") with escapes (NUL as \0).
std::string debug_option(const std::optional<std::string>& value);

// Component lines. Each call writes exactly one line, whole, even from several threads.
void out(std::string_view line);
void err(std::string_view line);

template <class... A>
void outf(fmt::format_string<A...> f, A&&... a) { out(fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void errf(fmt::format_string<A...> f, A&&... a) { err(fmt::format(f, std::forward<A>(a)...)); }

}  // namespace orbitane::log
