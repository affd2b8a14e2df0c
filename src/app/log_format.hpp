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

// An argument as it may appear in a log: everything from its first '?' or '#' is dropped (where
// sign-in callbacks carry their tokens, whatever the link's form), and so is a URL's user
// information.
std::string loggable_argument(std::string_view arg);

}  // namespace orbitane::app
