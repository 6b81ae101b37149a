// The names of JSON kinds as decoding errors show them ("cannot decode array into ...").
#pragma once

#include <boost/json/value.hpp>

namespace velto {

// "null", "bool", "number", "string", "array" or "object".
const char* JsonKindName(const boost::json::value& value);

}  // namespace velto
