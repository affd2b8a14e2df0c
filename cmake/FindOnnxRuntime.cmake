# Finds ONNX Runtime: the copy scripts/setup unpacks into .deps/onnxruntime, or a system install.
find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h
  HINTS ${CMAKE_SOURCE_DIR}/.deps/onnxruntime/include
  PATH_SUFFIXES onnxruntime onnxruntime/core/session)
find_library(OnnxRuntime_LIBRARY onnxruntime
  HINTS ${CMAKE_SOURCE_DIR}/.deps/onnxruntime/lib)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)
if(OnnxRuntime_FOUND AND NOT TARGET orbitane_onnx)
  add_library(orbitane_onnx INTERFACE)
  target_include_directories(orbitane_onnx SYSTEM INTERFACE ${OnnxRuntime_INCLUDE_DIR})
  get_filename_component(_ort_dir ${OnnxRuntime_LIBRARY} DIRECTORY)
  target_link_libraries(orbitane_onnx INTERFACE ${OnnxRuntime_LIBRARY})
  target_link_options(orbitane_onnx INTERFACE "LINKER:-rpath,${_ort_dir}")
endif()
