# The web interface: built with Node (npm ci, then Vite) when Node is here, and packed into the
# program as Brotli streams. Without Node the program still builds and serves one page that says
# the interface was not built. ORBITANE_WEB: AUTO (build it when Node 20.19+ is found), ON
# (require it), OFF.
set(ORBITANE_WEB AUTO CACHE STRING "Build the web interface: AUTO, ON or OFF")
set(web_dir ${CMAKE_SOURCE_DIR}/web)
set(web_out ${CMAKE_BINARY_DIR}/web)
set(ORBITANE_WEB_BUILT OFF)

if(NOT ORBITANE_WEB STREQUAL "OFF")
  find_program(ORBITANE_NODE node)
  find_program(ORBITANE_NPM npm)
  set(node_ok OFF)
  if(ORBITANE_NODE AND ORBITANE_NPM)
    execute_process(COMMAND ${ORBITANE_NODE} --version OUTPUT_VARIABLE node_version OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "^v" "" node_version "${node_version}")
    if(node_version VERSION_GREATER_EQUAL 20.19)
      set(node_ok ON)
    endif()
  endif()
  if(node_ok)
    set(ORBITANE_WEB_BUILT ON)
  elseif(ORBITANE_WEB STREQUAL "ON")
    message(FATAL_ERROR "ORBITANE_WEB=ON needs Node 20.19 or later and npm")
  else()
    message(STATUS "Node 20.19+ not found: the web interface is not built")
  endif()
endif()

if(ORBITANE_WEB_BUILT)
  file(GLOB_RECURSE web_inputs CONFIGURE_DEPENDS
    ${web_dir}/*.html ${web_dir}/*.ts ${web_dir}/package.json ${web_dir}/tsconfig.json
    ${web_dir}/api/* ${web_dir}/pages/* ${web_dir}/storage/* ${web_dir}/shell/* ${web_dir}/ai/* ${web_dir}/flow/*
    ${web_dir}/skills/* ${web_dir}/workbench/* ${web_dir}/assistant/* ${web_dir}/cloud/* ${web_dir}/windows/*
    ${web_dir}/entries/* ${web_dir}/build/* ${web_dir}/scripts/* ${web_dir}/public/*)
  list(FILTER web_inputs EXCLUDE REGEX "/web/(node_modules|dist)/")
  add_custom_command(OUTPUT ${web_out}/npm.stamp
    COMMAND ${CMAKE_COMMAND} -DWEB=${web_dir} -DNPM=${ORBITANE_NPM} -DSTAMP=${web_out}/npm.stamp
            -P ${CMAKE_SOURCE_DIR}/cmake/NpmCi.cmake
    DEPENDS ${web_dir}/package-lock.json ${web_dir}/package.json
    COMMENT "Installing the web interface's npm packages")
  add_custom_command(OUTPUT ${web_out}/dist.stamp
    COMMAND ${ORBITANE_NODE} scripts/build.mjs --out ${web_out}/dist
    COMMAND ${CMAKE_COMMAND} -E touch ${web_out}/dist.stamp
    WORKING_DIRECTORY ${web_dir}
    DEPENDS ${web_out}/npm.stamp ${web_inputs}
    COMMENT "Building the web interface")
  set(pack_dir ${web_out}/dist)
  set(pack_deps ${web_out}/dist.stamp)
else()
  set(pack_dir ${CMAKE_SOURCE_DIR}/src/context/fallback)
  file(GLOB pack_deps CONFIGURE_DEPENDS ${pack_dir}/*)
endif()

add_executable(orbitane_pack_assets ${CMAKE_SOURCE_DIR}/cmake/pack_assets.cpp)
target_link_libraries(orbitane_pack_assets PRIVATE orbitane_core PkgConfig::BROTLIENC)
add_custom_command(OUTPUT ${web_out}/embedded_assets.cpp ${web_out}/embedded_assets.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${web_out}
  COMMAND orbitane_pack_assets ${pack_dir} ${web_out}/embedded_assets.cpp ${web_out}/embedded_assets.bin
  DEPENDS orbitane_pack_assets ${pack_deps}
  COMMENT "Packing the web interface into the program")
set_source_files_properties(${web_out}/embedded_assets.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${web_out}/embedded_assets.bin)
target_sources(orbitane_context PRIVATE ${web_out}/embedded_assets.cpp)
target_link_libraries(orbitane_context PUBLIC PkgConfig::BROTLIDEC)
