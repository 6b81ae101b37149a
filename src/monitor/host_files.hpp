// Paths into the host's /proc, /sys and /etc trees. HOST_PROC, HOST_SYS and HOST_ETC, when set, replace those
// roots, so that the monitor can read a host's trees mounted elsewhere (and tests can read fixture trees).
#pragma once

#include <string>
#include <string_view>

namespace velto {

std::string HostProc(std::string_view relative);
std::string HostSys(std::string_view relative);
std::string HostEtc(std::string_view relative);

bool PathExists(const std::string& path);

}  // namespace velto
