// The console's files (HTML, CSS, JavaScript from server/web/), compiled into the program so that the
// backend is one file to run. The table is generated at build time from the folder.
#pragma once

#include <optional>
#include <string_view>

namespace velto::server {

struct WebFile {
  std::string_view contentType;
  std::string_view content;
};

// The file served at path ("/" is index.html); nullopt for any other path.
std::optional<WebFile> FindWebFile(std::string_view path);

}  // namespace velto::server
