#include "job/job.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/file_clock.hpp"
#include "base/json_encoder.hpp"

namespace velto {

namespace {

// Where a value is read from, as the error texts name it.
struct Place {
  const Map& map;
  std::string_view name;  // "automation", "entity object", "attributes"
};

template <typename T>
Result<const T*> Lookup(const Place& place, std::string_view key, std::string_view kind) {
  const auto found = place.map.find(key);
  if (found == place.map.end()) return Fail(fmt::format("incoming message {} has no \"{}\"", place.name, key));
  const T* value = found->second.template As<T>();
  if (value == nullptr) return Fail(fmt::format("incoming message {} \"{}\" is not {}", place.name, key, kind));
  return value;
}

Result<std::string> ReadText(const Place& place, std::string_view key) {
  VELTO_TRY_ASSIGN(const std::string* text, Lookup<std::string>(place, key, "a string"));
  return *text;
}

// Truncated toward zero; anything outside the signed 64-bit range is refused rather than wrapped.
Result<std::int64_t> ReadInteger(const Place& place, std::string_view key) {
  VELTO_TRY_ASSIGN(const double* number, Lookup<double>(place, key, "a number"));
  const double truncated = std::trunc(*number);
  if (!(truncated >= -0x1p63 && truncated < 0x1p63)) {
    return Fail(fmt::format("incoming message {} \"{}\" is out of the 64-bit integer range", place.name, key));
  }
  return static_cast<std::int64_t>(truncated);
}

const Map* ObjectAt(const Map& map, std::string_view key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : found->second.As<Map>();
}

}  // namespace

Result<QVJob> ExtractJob(const Map& payload) {
  const Map* automation = ObjectAt(payload, "automation");
  if (automation == nullptr) return Fail("incoming message does not contain automation object");

  const auto type = automation->find("type");
  const std::string* typeText = type == automation->end() ? nullptr : type->second.As<std::string>();
  if (typeText == nullptr || *typeText != "velto") {
    // A type that is not a string shows as its JSON text; an absent one as nothing.
    std::string shown;
    if (typeText != nullptr) {
      shown = *typeText;
    } else if (type != automation->end()) {
      shown = EncodeJson(type->second).value_or("");
    }
    return Fail(fmt::format("incoming message automation type [{}] is not supported", shown));
  }

  const Map* entity = ObjectAt(payload, "entity_object");
  if (entity == nullptr) return Fail("incoming message does not contain entity object");

  const Place entityPlace{*entity, "entity object"}, automationPlace{*automation, "automation"};
  QVJob job;
  VELTO_TRY_ASSIGN(job.RunID, ReadText(entityPlace, "id"));
  VELTO_TRY_ASSIGN(const Map* attributes, Lookup<Map>(entityPlace, "attributes", "an object"));
  VELTO_TRY_ASSIGN(job.ProjectID, ReadInteger({*attributes, "attributes"}, "project-id"));
  VELTO_TRY_ASSIGN(job.ScriptPath, ReadText(automationPlace, "script_path"));
  VELTO_TRY_ASSIGN(job.ResultsPath, ReadText(automationPlace, "results_path"));
  VELTO_TRY_ASSIGN(job.NumOfResults, ReadInteger(automationPlace, "num_of_results"));
  return job;
}

RunStarted RunStarted::Now() {
  // A nanosecond before the file clock's reading, which whatever the run writes is stamped at or after: a file
  // written at once, in the same tick, is still later than the start. What was written earlier in that tick
  // (a few milliseconds at most) counts as the run's too, which no wait for the next tick would be worth on
  // every start; recent kernels stamp a file whose times were read from the fine clock anyway.
  return {FileClockNow() - std::chrono::nanoseconds(1), std::chrono::steady_clock::now()};
}

}  // namespace velto
