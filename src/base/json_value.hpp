// Value is the dynamic JSON value that travels through the agent: system info maps, incoming payloads and
// outgoing messages. A Map keeps its keys sorted by byte, which is the order in which they go on the wire; a
// Record keeps its members in the order in which they were added, for the fixed records of the telemetry,
// whose keys are the program's own literals and so are not copied. An Encoded value is one already in its
// wire form, shared by the copies of it: the part of the telemetry that stays the same from one snapshot to
// the next is encoded once, not on every tick.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velto {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Record = std::vector<std::pair<std::string_view, Value>>;

// Compact JSON text, written out as it stands.
struct Encoded {
  std::shared_ptr<const std::string> json;
  bool operator==(const Encoded& other) const { return *json == *other.json; }
};

struct Value {
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, List, Map,
                            Record, Encoded>;
  Data data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(int i) : data(std::int64_t{i}) {}
  Value(std::int64_t i) : data(i) {}
  Value(std::uint64_t u) : data(u) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(List l) : data(std::move(l)) {}
  Value(Map m) : data(std::move(m)) {}
  Value(Record r) : data(std::move(r)) {}
  Value(Encoded e) : data(std::move(e)) {}

  template <typename T>
  const T* As() const {
    return std::get_if<T>(&data);
  }
  template <typename T>
  T* As() {
    return std::get_if<T>(&data);
  }
  bool operator==(const Value&) const = default;
};

// A record from its members in order, moved into it (an initializer list would copy each value).
template <std::size_t N>
Record RecordOf(std::pair<std::string_view, Value> (&&members)[N]) {
  Record record;
  record.reserve(N);
  for (auto& member : members) record.push_back(std::move(member));
  return record;
}

// A list of values from a list of texts or numbers, as the telemetry's "flags" and "cpu_percentage" need;
// the items are moved into it.
template <typename T>
Value ListOf(std::vector<T> items) {
  List list;
  list.reserve(items.size());
  for (auto& item : items) list.emplace_back(std::move(item));
  return list;
}

}  // namespace velto
