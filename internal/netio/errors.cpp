#include "internal/netio/errors.h"

#include <ares.h>
#include <fmt/format.h>

#include <asio/error.hpp>
#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/native/native.h"

namespace nimbora::netio {
namespace {

#if defined(_WIN32)
constexpr int kHostDown = WSAEHOSTDOWN;
#else
constexpr int kHostDown = EHOSTDOWN;
#endif

struct SocketWording {
  std::error_code condition;
  std::string_view text;
};

// The one table of socket wordings. The first group carries the phrases that classification
// looks for; the rest gives common conditions the same short, platform-neutral words on every
// system, so texts do not depend on the operating system's message catalogue.
const std::vector<SocketWording>& SocketWordings() {
  static const std::vector<SocketWording> table = {
      {asio::error::connection_refused, "connection refused"},
      {asio::error::connection_reset, "connection reset by peer"},
      {asio::error::network_unreachable, "network is unreachable"},
      {std::error_code(kHostDown, std::system_category()), "host is down"},
      // The system says "no route to host": the host did not answer address resolution or an
      // ICMP host-unreachable came back, which is an unreachable host, not a missing network.
      {asio::error::host_unreachable, "destination host unreachable"},
      // A kernel-side time-out is the same condition as our own connect or read limit.
      {asio::error::timed_out, kTimeoutText},
      {asio::error::eof, "EOF"},

      {asio::error::operation_aborted, "operation was canceled"},
      {asio::error::network_down, "network is down"},
      {asio::error::network_reset, "network dropped connection on reset"},
      {asio::error::connection_aborted, "software caused connection abort"},
      {asio::error::broken_pipe, "broken pipe"},
      {asio::error::access_denied, "permission denied"},
      {asio::error::no_permission, "operation not permitted"},
      {asio::error::address_family_not_supported, "address family not supported by protocol"},
      {asio::error::address_in_use, "address already in use"},
      {asio::error::no_descriptors, "too many open files"},
      {asio::error::no_buffer_space, "no buffer space available"},
      {asio::error::no_memory, "cannot allocate memory"},
      {asio::error::message_size, "message too long"},
      {asio::error::not_connected, "socket is not connected"},
      {asio::error::invalid_argument, "invalid argument"},
      {asio::error::operation_not_supported, "operation not supported"},
  };
  return table;
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string SocketErrorText(const std::error_code& ec) {
  for (const auto& w : SocketWordings()) {
    if (ec == w.condition) return std::string(w.text);
  }
  return LowerFirst(native::ErrorText(ec));
}

std::string AresStatusText(int status) {
  switch (status) {
    // Like a missing name, a name without addresses of the asked kinds is "no such host".
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return "no such host";
    // The server answered, but with a failure or with something we could not use.
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      return "server misbehaving";
    // No server answered in time, or none could be reached (an ICMP port-unreachable came back
    // from each). Either way no answer came, and it must not read as the target refusing a
    // connection.
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
      return std::string(kTimeoutText);
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return "operation was canceled";
    default:
      return LowerFirst(ares_strerror(status));
  }
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Error DialError(std::string_view address, std::string_view op, std::string_view text,
                ErrorKind kind) {
  std::string out = address.empty() ? std::string("dial tcp") : fmt::format("dial tcp {}", address);
  if (!op.empty()) out += fmt::format(": {}", op);
  out += fmt::format(": {}", text);
  return Error(std::move(out), kind);
}

Error DialError(std::string_view address, std::string_view op, const std::error_code& ec) {
  return DialError(address, op, SocketErrorText(ec));
}

Error LookupError(std::string_view name, std::string_view server, std::string_view text,
                  ErrorKind kind) {
  if (server.empty()) return Error(fmt::format("lookup {}: {}", name, text), kind);
  return Error(fmt::format("lookup {} on {}: {}", name, server, text), kind);
}

}  // namespace nimbora::netio
