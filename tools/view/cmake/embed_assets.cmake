# Writes a C++ source that holds the page's files as byte arrays, so the
# server needs nothing beside its own binary at run time.
#   -DOUTPUT=file.cpp -DASSETS="url=path|url=path|..."
set(body "")
set(table "")
set(index 0)
string(REPLACE "|" ";" ASSETS "${ASSETS}")
foreach(entry IN LISTS ASSETS)
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} url)
  math(EXPR from "${split} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char asset_${index}[] = {${bytes} '\\0'};\n")
  string(APPEND table "    {\"${url}\", std::string_view(asset_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from the page's files; do not edit.\n#include \"web_assets.h\"\n\nnamespace instrument::view {\nnamespace {\n${body}}  // namespace\n\nstd::span<const WebAsset> web_assets() {\n  static constexpr WebAsset assets[] = {\n${table}  };\n  return assets;\n}\n\n}  // namespace instrument::view\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
