/*
 * Turns the kind of a parsed Boost.JSON value into a fixed word for messages.
 */
#include "base/json_kind.hpp"

namespace velto {

const char* JsonKindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    // Covers int64, uint64 and double, which Boost.JSON keeps as separate kinds.
    default: return "number";
  }
}

}  // namespace velto
