#pragma once
// The model ids the embedding manager accepts and the catalogue model each one selects.
#include <cstddef>
#include <string_view>

namespace orbitane::kb {

struct CatalogueModel {
  std::string_view name;        // for log lines and errors
  std::string_view repo;        // repository on the model hub
  std::string_view onnx_file;   // path of the ONNX file inside the repository
  std::size_t dimension;        // width of the output vectors
};

// The catalogue model of a model id, compared byte for byte; an unknown id selects the small
// English model.
const CatalogueModel& catalogue_model_for(std::string_view model_id);

// The vector width of a model id, from the table alone.
inline std::size_t model_dimension_for(std::string_view model_id) {
  return catalogue_model_for(model_id).dimension;
}

}  // namespace orbitane::kb
