// A unit of its own: the kernel's struct tcp_info with its byte counters is in <linux/tcp.h>, which can't
// stand beside the C library's <netinet/tcp.h> that Asio brings in.
#include "net/tcp_acked.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velto {

std::optional<std::uint64_t> TcpBytesAcknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  // The count includes the SYN once the handshake is acknowledged, and a FIN once that is.
  return info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0;
}

}  // namespace velto
