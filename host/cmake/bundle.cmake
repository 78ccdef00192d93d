# The application bundle: Quorvane.app with Info.plist and the icon set. Its identity comes from
# the application context (src/app/context.h), so the bundle and the running program agree.
# The core and its geo data are staged into Contents/Resources/bin by scripts/package.sh.

file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../src/app/context.h" _context_lines
     REGEX "inline constexpr char k(ProductName|Identifier|Version)\\[\\] = \"")
foreach(line IN LISTS _context_lines)
  string(REGEX MATCH "k([A-Za-z]+)\\[\\] = \"([^\"]*)\"" _ "${line}")
  set(_context_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(item IN ITEMS ProductName Identifier Version)
  if(NOT DEFINED _context_${item})
    message(FATAL_ERROR "bundle: src/app/context.h names no k${item}")
  endif()
endforeach()
if(NOT _context_Version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "bundle: the context's version ${_context_Version} differs from the project's ${PROJECT_VERSION}")
endif()

set(QUORVANE_BUNDLE_NAME "${_context_ProductName}")
set(QUORVANE_BUNDLE_IDENTIFIER "${_context_Identifier}")
set(QUORVANE_BUNDLE_VERSION "${_context_Version}")
set(QUORVANE_BUNDLE_ICON "icon.icns")
set(QUORVANE_BUNDLE_DIR "${CMAKE_CURRENT_BINARY_DIR}/bundle")

# Makes `target` the bundle's executable. On macOS the build itself produces <name>.app; elsewhere
# the same Info.plist is written to bundle/Info.plist for the packaging script to lay out around
# the executable.
function(quorvane_bundle target)
  if(APPLE)
    set(QUORVANE_BUNDLE_EXECUTABLE "${QUORVANE_BUNDLE_NAME}")
  else()
    get_target_property(_output ${target} OUTPUT_NAME)
    if(NOT _output)
      set(_output ${target})
    endif()
    set(QUORVANE_BUNDLE_EXECUTABLE "${_output}")
  endif()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Info.plist.in" "${QUORVANE_BUNDLE_DIR}/Info.plist" @ONLY)
  set(_icon "${PROJECT_SOURCE_DIR}/icons/${QUORVANE_BUNDLE_ICON}")
  file(COPY "${_icon}" DESTINATION "${QUORVANE_BUNDLE_DIR}")
  if(APPLE)
    target_sources(${target} PRIVATE "${_icon}")
    set_source_files_properties("${_icon}" PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    set_target_properties(${target} PROPERTIES
      MACOSX_BUNDLE TRUE
      OUTPUT_NAME "${QUORVANE_BUNDLE_EXECUTABLE}"
      MACOSX_BUNDLE_INFO_PLIST "${QUORVANE_BUNDLE_DIR}/Info.plist")
  endif()
endfunction()
