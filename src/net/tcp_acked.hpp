// What the peer's TCP has acknowledged of what was written on a socket, as the kernel counts it. The count
// stays readable after the connection failed, reset included, for as long as the descriptor is open.
#pragma once

#include <cstdint>
#include <optional>

namespace velto {

// The bytes written on the connected TCP socket fd that the peer has acknowledged, or nullopt when the kernel
// can't say. The SYN is not counted; a FIN, once acknowledged, counts as one byte more.
std::optional<std::uint64_t> TcpBytesAcknowledged(int fd);

}  // namespace velto
