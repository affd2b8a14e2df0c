// Writes the pages' typed command table (web/api/commands.ts) from the command catalogue and the
// plug-in catalogue: each command's name with its argument keys and their kinds, so that a page
// calling a command that does not exist, or with a key it does not read, fails its type check.
//
//   orbitane_command_types FILE          writes FILE
//   orbitane_command_types --check FILE  exits 1 (and says how to renew it) when FILE differs
#include <cctype>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "app/catalogue.hpp"
#include "app/plugin_catalogue.hpp"

namespace {

using orbitane::app::ArgKind;
using orbitane::app::ArgSpec;
using orbitane::app::CommandSpec;

// The argument's type as the page writes it; empty for the injected ones, which read no key.
std::string ts_type(const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::app:
    case ArgKind::state:
      return "";
    case ArgKind::channel:
      return "ChannelArg";
    case ArgKind::text:
      return "string";
    case ArgKind::boolean:
      return "boolean";
    case ArgKind::int32:
    case ArgKind::uint16:
    case ArgKind::uint32:
    case ArgKind::uint64:
      return "number";
    case ArgKind::texts:
      return "string[]";
    case ArgKind::records:
      return "Record<string, unknown>[]";
    case ArgKind::text_map:
      return "Record<string, string>";
    case ArgKind::text_pairs:
      return "[string, string][]";
    case ArgKind::any:
      return "unknown";
    case ArgKind::bytes:
      return "Uint8Array | number[]";
  }
  return "unknown";
}

// A key as a property name: quoted unless it is a plain identifier.
std::string property(std::string_view key) {
  bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char c : key) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$');
  return plain ? std::string(key) : "'" + std::string(key) + "'";
}

void rows(std::ostringstream& out, std::span<const CommandSpec> specs) {
  for (const auto& c : specs) {
    out << "  '" << c.name << "': ";
    bool any = false;
    for (const auto& a : c.arguments()) {
      auto type = ts_type(a);
      if (type.empty()) continue;
      out << (any ? "; " : "{ ") << property(a.key) << (a.optional ? "?: " : ": ") << type;
      if (a.optional) out << " | null";
      any = true;
    }
    // A command that reads no key takes none: a key given to it is a mistake of the caller.
    out << (any ? " };\n" : "Record<string, never>;\n");
  }
}

std::string render() {
  std::ostringstream out;
  out << "// Generated from the command catalogue by orbitane_command_types (cmake/command_types.cpp):\n"
         "// do not edit. Each command with the keys of its arguments and their kinds; a key marked ?\n"
         "// may be left out or null. The web_commands_current test fails when this file is behind.\n"
         "\n"
         "// A call's channel (the page's Channel), sent as its reference.\n"
         "export interface ChannelArg {\n"
         "  toJSON(): string;\n"
         "}\n"
         "\n"
         "export interface Commands {\n";
  rows(out, orbitane::app::catalogue());
  rows(out, orbitane::app::plugin_catalogue());
  out << "}\n"
         "\n"
         "export type CommandName = keyof Commands;\n";
  return out.str();
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool check = !args.empty() && args[0] == "--check";
  if (args.size() != (check ? 2u : 1u)) {
    std::cerr << "usage: orbitane_command_types [--check] FILE\n";
    return 2;
  }
  const std::string& path = args.back();
  const std::string text = render();
  if (check) {
    if (read(path) == text) return 0;
    std::cerr << path << " is not the command catalogue's: renew it with\n  build/orbitane_command_types " << path << "\n";
    return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::cerr << "cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
