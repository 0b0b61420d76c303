# The page: built by Vite from ui/, each of its three files brotli-compressed and compiled into the
# executable together with the content-security hash of its script. The packages of ui/ are installed
# by scripts/setup (npm ci), never by the build.
find_program(TOLVAREN_NODE node REQUIRED)
find_program(TOLVAREN_BROTLI brotli REQUIRED)

set(TOLVAREN_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(TOLVAREN_UI_DIST "${CMAKE_BINARY_DIR}/ui-dist")
set(_assets_cpp "${TOLVAREN_GENERATED_DIR}/embedded_assets.cpp")

file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS ${TOLVAREN_UI_DIR}/src/*)
list(APPEND _ui_inputs ${TOLVAREN_UI_DIR}/index.html ${TOLVAREN_UI_DIR}/vite.config.js
     ${TOLVAREN_UI_DIR}/package.json ${TOLVAREN_UI_DIR}/package-lock.json)

# The page's own build-time settings; rewritten only when they change, so that the page is rebuilt then.
set(_page_settings "${TOLVAREN_GENERATED_DIR}/page_settings.txt")
file(CONFIGURE OUTPUT "${_page_settings}" CONTENT "ITEM_PAGE_HOST=@TOLVAREN_ITEM_PAGE_HOST@\n" @ONLY)

add_custom_command(
  OUTPUT "${_assets_cpp}"
  COMMAND ${CMAKE_COMMAND} -DNODE=${TOLVAREN_NODE} -DBROTLI=${TOLVAREN_BROTLI} -DUI_DIR=${TOLVAREN_UI_DIR}
          -DDIST=${TOLVAREN_UI_DIST} -DOUT=${_assets_cpp}
          -DITEM_PAGE_HOST=${TOLVAREN_ITEM_PAGE_HOST} -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${_ui_inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake ${_page_settings}
  COMMENT "Building the page with Vite and embedding it"
  VERBATIM)
add_custom_target(tolvaren_assets_build DEPENDS "${_assets_cpp}")

set(TOLVAREN_ASSET_SOURCES "${_assets_cpp}")
set(TOLVAREN_ASSET_TARGET tolvaren_assets_build)

# The same table for tests that check what the executable serves.
add_library(tolvaren_assets STATIC "${_assets_cpp}")
target_link_libraries(tolvaren_assets PUBLIC tolvaren_core)
add_dependencies(tolvaren_assets tolvaren_assets_build)
