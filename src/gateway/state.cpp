/*
 * Chooses the data root on every call, so a newly set custom root applies from the next call.
 */
#include "gateway/state.hpp"

#include "core/paths.hpp"

namespace orbitane::gateway {

std::filesystem::path effective_data_root(const ChatServerState& state) {
  if (auto root = state.custom_root.get()) return std::filesystem::path(*root);
  return state.base_dir / std::string(paths::kDataRootName);
}

}  // namespace orbitane::gateway
