# Builds the page with Vite into DIST and writes OUT: the table of its three files, each compressed
# with the brotli tool, and the content-security hash of the decompressed script.
# Inputs: NODE, BROTLI, UI_DIR, DIST, OUT, ITEM_PAGE_HOST (the build-time item-page host of the page).
if(NOT EXISTS "${UI_DIR}/node_modules/vite/bin/vite.js")
  message(FATAL_ERROR "The page's packages are missing (ui/node_modules): run scripts/setup")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "VITE_ITEM_PAGE_HOST=${ITEM_PAGE_HOST}"
          "${NODE}" "${UI_DIR}/node_modules/vite/bin/vite.js" build --outDir "${DIST}" --emptyOutDir --logLevel error
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "The page's build failed")
endif()

# Exactly one frame document, one script and one stylesheet: the shell serves nothing else.
file(GLOB_RECURSE _all RELATIVE "${DIST}" "${DIST}/*")
file(GLOB _scripts RELATIVE "${DIST}" "${DIST}/assets/index-*.js")
file(GLOB _styles RELATIVE "${DIST}" "${DIST}/assets/index-*.css")
list(LENGTH _all _count_all)
list(LENGTH _scripts _count_scripts)
list(LENGTH _styles _count_styles)
if(NOT _count_all EQUAL 3 OR NOT _count_scripts EQUAL 1 OR NOT _count_styles EQUAL 1 OR NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "The page's build must give index.html, one script and one stylesheet, not: ${_all}")
endif()

# Standard base64 (RFC 4648, "=" padding) of a hex text.
function(hex_to_base64 hex out_var)
  set(_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" _len)
  set(_out "")
  set(_i 0)
  while(_i LESS _len)
    math(EXPR _left "${_len} - ${_i}")
    if(_left GREATER_EQUAL 6)
      set(_bytes 3)
    else()
      math(EXPR _bytes "${_left} / 2")
    endif()
    math(EXPR _take "${_bytes} * 2")
    string(SUBSTRING "${hex}" ${_i} ${_take} _group)
    # Pad the group to three bytes; the padding bytes become "=".
    while(_take LESS 6)
      string(APPEND _group "00")
      math(EXPR _take "${_take} + 2")
    endwhile()
    math(EXPR _value "0x${_group}")
    math(EXPR _chars "${_bytes} + 1")
    foreach(_shift 18 12 6 0)
      if(_chars GREATER 0)
        math(EXPR _index "(${_value} >> ${_shift}) & 63")
        string(SUBSTRING "${_alphabet}" ${_index} 1 _c)
        string(APPEND _out "${_c}")
      else()
        string(APPEND _out "=")
      endif()
      math(EXPR _chars "${_chars} - 1")
    endforeach()
    math(EXPR _i "${_i} + 6")
  endwhile()
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()

file(SHA256 "${DIST}/${_scripts}" _digest)
hex_to_base64("${_digest}" _digest_base64)
set(_hash "'sha256-${_digest_base64}'")

set(_entries "")
set(_data "")
set(_n 0)
foreach(_file index.html ${_scripts} ${_styles})
  execute_process(COMMAND "${BROTLI}" --quality=11 --force --output=${DIST}/${_file}.br ${DIST}/${_file}
                  RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${_file}")
  endif()
  file(SIZE "${DIST}/${_file}" _size)
  file(READ "${DIST}/${_file}.br" _hex HEX)
  file(REMOVE "${DIST}/${_file}.br")
  string(LENGTH "${_hex}" _hex_len)
  math(EXPR _compressed_size "${_hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _data "constexpr unsigned char kAsset${_n}[] = {\n${_bytes}\n};\n")
  string(APPEND _entries "    EmbeddedAsset { \"/${_file}\", { reinterpret_cast<char const*>(kAsset${_n}), ${_compressed_size} }, ${_size} },\n")
  math(EXPR _n "${_n} + 1")
endforeach()

set(_out "// Generated from the page's build; do not edit.
#include \"shell/assets.h\"

namespace tolvaren::shell {

namespace {

${_data}
EmbeddedAsset const kAssets[] = {
${_entries}};

} // namespace

AssetTable const& embedded_assets()
{
    static AssetTable const table { kAssets, \"${_hash}\" };
    return table;
}

} // namespace tolvaren::shell
")

file(WRITE "${OUT}.tmp" "${_out}")
file(RENAME "${OUT}.tmp" "${OUT}")
