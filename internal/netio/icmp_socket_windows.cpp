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

std::size_t ReceiveEcho(asio::ip::icmp::socket& socket, asio::mutable_buffer buffer,
                        runtime::Clock::time_point& received, asio::error_code& ec) {
  const std::size_t n = socket.receive(buffer, 0, ec);
  received = runtime::Clock::now();
  return n;
}

}  // namespace nimbora::netio::detail
