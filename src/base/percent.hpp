// The percent codec of URLs: query components encoded for the backend link, escapes decoded in proxy user
// information, paths and the reference backend's request targets. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velto {

// Percent-encodes one query name or value: letters, digits and -._~ stay, a blank becomes +, every other
// byte becomes %XX with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

// Decodes %XX sequences; fails on a malformed one.
Result<std::string> PercentDecode(std::string_view text);

}  // namespace velto
