# Writes OUTPUT, a C++ source that defines FindWebFile over the files of WEB_DIR, each as a raw string
# literal.
file(GLOB FILES "${WEB_DIR}/*")
set(table "")
set(definitions "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" content)
  if(content MATCHES "\\)velto_web\"")
    message(FATAL_ERROR "${file} holds the raw string delimiter")
  endif()
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND definitions "constexpr std::string_view kFile${index} = R\"velto_web(${content})velto_web\";\n")
  string(APPEND table "    {\"/${name}\", {\"${type}\", kFile${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new" "// Generated from server/web/ by server/web_files.cmake.
#include \"server/web_files.hpp\"

#include <utility>

namespace velto::server {

namespace {
${definitions}
constexpr std::pair<std::string_view, WebFile> kFiles[] = {
${table}};
}  // namespace

std::optional<WebFile> FindWebFile(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  for (const auto& [name, file] : kFiles) {
    if (name == path) return file;
  }
  return std::nullopt;
}

}  // namespace velto::server
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
