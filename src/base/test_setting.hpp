// Settings for tests alone, read from the environment: a test shortens a bound or a pause of the product's,
// or makes a budget small enough to reach, without a user-facing option.
#pragma once

#include <cstdint>
#include <optional>

namespace velto {

// The environment's value of name when it is a positive decimal integer; nullopt otherwise.
std::optional<std::int64_t> TestSetting(const char* name);

}  // namespace velto
