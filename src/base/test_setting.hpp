// Settings for tests alone, read from the environment: a test shortens a bound or a pause of the product's,
// or makes a budget small enough to reach, without a user-facing option. The package's build has none
// (-DVELTO_TEST_SETTINGS=OFF), so that a released agent reads no VELTO_TEST_* variable.
#pragma once

#include <cstdint>
#include <optional>

namespace velto {

#ifdef VELTO_NO_TEST_SETTINGS
inline std::optional<std::int64_t> TestSetting(const char*) { return std::nullopt; }
#else
// The environment's value of name when it is a positive decimal integer; nullopt otherwise.
std::optional<std::int64_t> TestSetting(const char* name);
#endif

}  // namespace velto
