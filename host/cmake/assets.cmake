# Build-time embedding of the front end.
#
#   quorvane_embed_assets(<target> <dist_dir> [FRONTEND_BUILD])
#
# Packs every file of <dist_dir> brotli-compressed into a gperf perfect-hash table and adds the
# static library <target>, which defines quorvane::shell::embedded_assets(). With FRONTEND_BUILD
# the front end (QUORVANE_FRONTEND_DIR) is rebuilt with `npm run build` first whenever its sources
# are newer than the last build or <dist_dir> has no index.html.
#
# This file is also run as a script (cmake -P) for the front-end build step, so that a missing
# front-end project or missing node_modules fail with a clear message at build time.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${FRONTEND_DIR}/package.json")
    message(FATAL_ERROR "No front-end project at ${FRONTEND_DIR} (package.json is missing), so "
                        "there is nothing to embed. Create the front end or point "
                        "QUORVANE_FRONTEND_DIR at it.")
  endif()
  if(NOT IS_DIRECTORY "${FRONTEND_DIR}/node_modules")
    message(FATAL_ERROR "The front end's dependencies are not installed: run `npm ci` in "
                        "${FRONTEND_DIR}.")
  endif()
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${FRONTEND_DIR}"
                  RESULT_VARIABLE build_result)
  if(NOT build_result EQUAL 0)
    message(FATAL_ERROR "`npm run build` failed in ${FRONTEND_DIR} (${build_result}).")
  endif()
  if(NOT EXISTS "${DIST_DIR}/index.html")
    message(FATAL_ERROR "`npm run build` did not produce ${DIST_DIR}/index.html; check "
                        "QUORVANE_DIST_DIR against the Vite output directory.")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

include_guard(GLOBAL)

set(QUORVANE_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")
set(QUORVANE_HOST_DIR "${CMAKE_CURRENT_LIST_DIR}/..")

# The packer runs on the build machine; one definition serves every embedded table.
function(_quorvane_add_asset_packer)
  if(TARGET quorvane_asset_packer)
    return()
  endif()
  find_package(Threads REQUIRED)
  add_executable(quorvane_asset_packer "${QUORVANE_HOST_DIR}/tools/asset_packer.cpp")
  target_include_directories(quorvane_asset_packer PRIVATE "${QUORVANE_HOST_DIR}/src")
  target_compile_features(quorvane_asset_packer PRIVATE cxx_std_20)
  target_compile_options(quorvane_asset_packer PRIVATE -Wall -Wextra)
  target_link_libraries(quorvane_asset_packer PRIVATE
    PkgConfig::BROTLI PkgConfig::SODIUM Threads::Threads)
  set_target_properties(quorvane_asset_packer PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
endfunction()

function(quorvane_embed_assets target dist_dir)
  cmake_parse_arguments(PARSE_ARGV 2 EMBED "FRONTEND_BUILD" "" "")
  if(EMBED_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorvane_embed_assets: unexpected arguments ${EMBED_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT GPERF)
    find_program(GPERF gperf REQUIRED)
  endif()
  _quorvane_add_asset_packer()

  get_filename_component(dist_dir "${dist_dir}" ABSOLUTE)
  set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(packer_inputs quorvane_asset_packer)

  if(EMBED_FRONTEND_BUILD)
    if(NOT NPM)
      find_program(NPM npm)
    endif()
    if(NOT NPM)
      message(FATAL_ERROR "npm was not found, but ${target} embeds the front end built by "
                          "`npm run build`. Install Node.js and npm, or set NPM to the npm program.")
    endif()
    set(frontend_dir "${QUORVANE_FRONTEND_DIR}")
    get_filename_component(frontend_dir "${frontend_dir}" ABSOLUTE)
    # CONFIGURE_DEPENDS: a new source file (or the appearance of package.json) reconfigures.
    file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
      "${frontend_dir}/src/*" "${frontend_dir}/public/*")
    file(GLOB frontend_files CONFIGURE_DEPENDS
      "${frontend_dir}/index.html" "${frontend_dir}/package.json"
      "${frontend_dir}/package-lock.json" "${frontend_dir}/vite.config.*"
      "${frontend_dir}/tsconfig*.json")
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_frontend.stamp")
    # Deleting dist/ changes the dist glob below, which reconfigures; dropping the stamp then
    # rebuilds the front end although its sources are unchanged.
    if(NOT EXISTS "${dist_dir}/index.html")
      file(REMOVE "${stamp}")
    endif()
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" "-DFRONTEND_DIR=${frontend_dir}" "-DDIST_DIR=${dist_dir}"
              "-DNPM=${NPM}" "-DSTAMP=${stamp}" -P "${QUORVANE_ASSETS_SCRIPT}"
      DEPENDS ${frontend_sources} ${frontend_files} "${QUORVANE_ASSETS_SCRIPT}"
      COMMENT "Building the front end (npm run build)"
      USES_TERMINAL
      VERBATIM)
    list(APPEND packer_inputs "${stamp}")
  endif()

  # CONFIGURE_DEPENDS: files added to or removed from dist/ reconfigure, changed files re-pack.
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${dist_dir}/*")
  add_custom_command(
    OUTPUT "${gen_dir}/assets.gperf" "${gen_dir}/assets_data.cpp" "${gen_dir}/index.stored.html"
    COMMAND quorvane_asset_packer "${dist_dir}" "${gen_dir}"
    DEPENDS ${packer_inputs} ${dist_files}
    COMMENT "Packing the front end in ${dist_dir}"
    VERBATIM)
  # Relative paths keep the generated #line directives free of build-machine paths.
  add_custom_command(
    OUTPUT "${gen_dir}/asset_lookup.h"
    COMMAND "${GPERF}" --output-file=asset_lookup.h assets.gperf
    DEPENDS "${gen_dir}/assets.gperf"
    WORKING_DIRECTORY "${gen_dir}"
    COMMENT "Generating the asset lookup for ${target}"
    VERBATIM)

  add_library(${target} STATIC "${gen_dir}/assets_data.cpp" "${gen_dir}/asset_lookup.h")
  target_include_directories(${target} PRIVATE "${QUORVANE_HOST_DIR}/src")
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
endfunction()
