#include "agent/service_notify.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace velto {

ServiceNotifier::ServiceNotifier() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address_.sun_path) return;
  socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path, length);
  if (path[0] == '@') address_.sun_path[0] = '\0';
  addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));
  const char* watchdog = std::getenv("WATCHDOG_USEC");
  watchdog_ = watchdog != nullptr && std::strtoull(watchdog, nullptr, 10) > 0;
}

void ServiceNotifier::Ready(std::string_view status) const {
  Send("READY=1\nSTATUS=" + std::string(status));
}

void ServiceNotifier::Status(std::string_view status) const { Send("STATUS=" + std::string(status)); }

void ServiceNotifier::Alive() const {
  if (watchdog_) Send("WATCHDOG=1");
}

void ServiceNotifier::Send(const std::string& message) const {
  if (addressLength_ == 0) return;
  static_cast<void>(::sendto(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address_), addressLength_));
}

}  // namespace velto
