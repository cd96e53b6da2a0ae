#include <asio/ip/unicast.hpp>

#include "internal/netio/errors.h"
#include "internal/netio/icmp_socket.h"

namespace nimbora::netio::detail {

// Windows offers raw ICMP sockets to administrators (the service account is one) and no ICMP
// datagram sockets at all, and no filter on what a raw socket receives.
Result<asio::ip::icmp::socket> OpenEchoSocket(const asio::any_io_executor& executor, bool v6,
                                              bool privileged, std::uint16_t /*identifier*/) {
  if (!privileged) return Fail("socket: operation not supported");
  asio::ip::icmp::socket socket(executor);
  asio::error_code ec;
  socket.open(v6 ? asio::ip::icmp::v6() : asio::ip::icmp::v4(), ec);
  if (ec) return Fail("socket: " + SocketErrorText(ec));
  socket.set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024), ec);
  socket.set_option(asio::ip::unicast::hops(64), ec);
  socket.non_blocking(true, ec);
  return socket;
}

std::size_t ReceiveEchoes(asio::ip::icmp::socket& socket, std::span<EchoMessage> messages,
                          asio::error_code& ec) {
  std::size_t read = 0;
  for (EchoMessage& message : messages) {
    message.size = socket.receive(message.buffer, 0, ec);
    message.received = runtime::Clock::now();
    if (ec) break;
    ++read;
  }
  // Past the first message, an error is left for the next call to meet.
  if (read > 0) ec.clear();
  return read;
}

}  // namespace nimbora::netio::detail
