#pragma once
// The table the build writes (embedded_assets.cpp in the build folder) from the built interface.
#include <cstddef>

#include "context/assets.hpp"

namespace orbitane::context::generated {

extern const AssetRecord kAssetRecords[];
extern const std::size_t kAssetRecordCount;
// The Brotli streams, back to back.
const char* asset_blob();
std::size_t asset_blob_size();

}  // namespace orbitane::context::generated
