# Writes OUT, a C++ source defining lexgraph::assets::Files(): for each file of FILES
# (paths under ROOT, separated by '|'), the path it is served at and its bytes.
#   cmake -DROOT=<dir> -DFILES=<a|b> -DOUT=<file.cpp> -P embed.cmake
string(REPLACE "|" ";" files "${FILES}")
set(defs "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Every byte escaped: a hex escape then never runs into the character after it.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # The page's files under /ui/, the reference's under /docs/, the API document at the root.
  get_filename_component(name "${rel}" NAME)
  if(rel MATCHES "^ui/")
    set(url "/ui/${name}")
  elseif(rel MATCHES "^api/docs/")
    set(url "/docs/${name}")
  else()
    set(url "/${name}")
  endif()
  string(APPEND defs "constexpr char kFile${i}[] = \"${escaped}\";\n")
  string(APPEND table "    {\"${url}\", {kFile${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the repository's files at build time; do not edit.
#include \"internal/assets/assets.hpp\"

namespace lexgraph::assets {
namespace {
${defs}
constexpr File kFiles[] = {
${table}    {{}, {}},
};
}  // namespace

std::span<const File> Files() { return {kFiles, std::size(kFiles) - 1}; }

}  // namespace lexgraph::assets
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
