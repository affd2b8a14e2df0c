#pragma once
// How start-up log lines write values: lists of quoted texts in brackets (log::quoted), an
// optional label as None or Some("label").
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbitane::app {

std::string quoted_list(std::span<const std::string> items);
std::string quoted_list(std::span<const std::string_view> items);
std::string optional_label(const std::optional<std::string>& label);

// An argument as it may appear in a log: a URL keeps its scheme, host and path; user
// information, query and fragment (where sign-in callbacks carry their tokens) are dropped.
std::string loggable_argument(std::string_view arg);

}  // namespace orbitane::app
