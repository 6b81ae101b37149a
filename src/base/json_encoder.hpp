// The JSON writer for everything the agent sends or stores. Its bytes are fixed by the backend protocol:
// compact, map keys in byte order, record members in declared order, HTML-safe string escapes, bytes that are
// not valid UTF-8 as \ufffd, and floats in the shortest form that reads back as the same double.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace velto {

// The compact JSON text of value; fails, writing nothing, when it holds NaN or an infinity.
Result<std::string> EncodeJson(const Value& value);
Result<std::string> EncodeJson(const Map& object);

// Appends text as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Appends number in the wire's float form; fails on NaN and the infinities.
Status AppendJsonNumber(std::string& out, double number);

}  // namespace velto
