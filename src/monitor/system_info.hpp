// SystemInfo takes a snapshot of the host as a system info map: "host" with "velto-id", "os", "platform" and
// "platform-version", "memory", "cpu", "cpu_percentage" and "load", each key set only when its query
// succeeded. It logs nothing and never fails as a whole. Called by the main loop's task only, since every
// call moves the processors' busy-time sample forward.
#pragma once

#include "base/json_value.hpp"

namespace velto {

Map SystemInfo();

}  // namespace velto
