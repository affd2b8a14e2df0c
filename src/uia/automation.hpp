#pragma once
// What every UI Automation operation shares: the desktop it reads (the platform's accessibility
// tree and process images), the error-text form of a failure, control-type names, the basic
// element record and process image names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/accessibility.hpp"
#include "platform/system_info.hpp"
#include "uia/records.hpp"

namespace orbitane::uia {

// The services an operation reads the desktop through; both outlive the operation.
struct Automation {
  platform::Accessibility& tree;
  platform::SystemInfo& processes;
};

// Failure codes of the error texts: success without an object, a failed call, a missing pointer.
inline constexpr std::uint32_t kNoObject = 0x00000000;
inline constexpr std::uint32_t kCallFailed = 0x80004005;
inline constexpr std::uint32_t kNoPointer = 0x80004003;

// "description (0xCODE)" with eight upper-case hex digits; the code's own message when the
// description is empty (trailing white space removed); the code alone when that is empty too.
std::string format_com_error(std::string_view description, std::uint32_t code);
// A cause from the accessibility service as an error text (a failed call).
inline std::string com_failure(std::string_view cause) { return format_com_error(cause, kCallFailed); }

// The desktop root: connects on first use. Error: "Failed to create IUIAutomation instance: "
// followed by the error text of the cause.
Result<platform::Element> get_uia_instance(Automation& a);

// "Button", "Edit", ... for the ids 50000..50040; "Control_<id>" for any other.
std::string control_type_name(std::int32_t id);

// The basic record of a description: name, class, control type, automation id and, when both
// its width and height are above 0, the rectangle.
UiaElementInfo basic_record(const platform::ElementInfo& info);
// The basic record of an element; an element that cannot be read gives empty texts and Control_0.
UiaElementInfo element_basic_info(Automation& a, const platform::Element& e);

// The file name of process `pid`'s image (the full path's last part), or nothing.
std::optional<std::string> get_process_image_name(Automation& a, std::uint32_t pid);
// The full path of that image, or nothing.
std::optional<std::string> get_process_image_path(Automation& a, std::uint32_t pid);

}  // namespace orbitane::uia
