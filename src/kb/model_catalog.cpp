#include "kb/model_catalog.hpp"

namespace orbitane::kb {
namespace {

constexpr CatalogueModel kSmallZh{"BGE small Chinese v1.5", "BAAI/bge-small-zh-v1.5", "onnx/model.onnx", 512};
constexpr CatalogueModel kBaseEn{"BGE base English v1.5", "BAAI/bge-base-en-v1.5", "onnx/model.onnx", 768};
constexpr CatalogueModel kSmallEn{"BGE small English v1.5", "BAAI/bge-small-en-v1.5", "onnx/model.onnx", 384};

}  // namespace

const CatalogueModel& catalogue_model_for(std::string_view model_id) {
  // "BAAI/bge-m3" is served by the small Chinese model, so both ids share one width.
  if (model_id == "BAAI/bge-small-zh-v1.5" || model_id == "BAAI/bge-m3") return kSmallZh;
  if (model_id == "BAAI/bge-base-en-v1.5") return kBaseEn;
  return kSmallEn;
}

}  // namespace orbitane::kb
