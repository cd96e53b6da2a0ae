/*
 * Turns what is known about an exchange libcurl gave up into one line of failure text.
 * DescribeCurlFailure is the entry point: it rules out proxy trouble first, then the two
 * conditions flagged by the caller, and only then branches on the CURLcode to a helper for the
 * stage that failed, such as connect, handshake, read or write. Those helpers weigh the socket
 * error number against libcurl's message, since either may be the only one to tell the cause. No
 * state is kept between calls. The wording is matched by failure classification, so changing a
 * phrase changes how a failure is classified.
 */
#include "internal/netio/http_client_errors.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "internal/shared/ascii.h"

namespace nimbora::netio {
namespace {

// Winsock reports its own numbers through libcurl; they never collide with errno values.
constexpr long kWsaConnAborted = 10053;
constexpr long kWsaConnReset = 10054;
constexpr long kWsaTimedOut = 10060;
constexpr long kWsaConnRefused = 10061;
constexpr long kWsaHostDown = 10064;
constexpr long kWsaHostUnreach = 10065;
constexpr long kWsaNetUnreach = 10051;

// Both numbers are tried on every platform: on Windows the errc value is the C runtime's own and
// differs from Winsock's, so a refused connect arriving as 10061 matches only through wsa.
bool Is(long err, std::errc posix, long wsa) {
  return err == static_cast<long>(posix) || err == wsa;
}

// Case-sensitive: the caller lowers the text first, and the phrase must be lower case too, or it
// never matches.
bool Contains(const std::string& lowered, std::string_view phrase) {
  return lowered.find(phrase) != std::string::npos;
}

// The message counts as well as the number, so a reset that left os_errno at 0 is still
// recognised.
bool IsReset(const CurlFailure& f) {
  return Is(f.os_errno, std::errc::connection_reset, kWsaConnReset) ||
         Contains(shared::AsciiLower(f.detail), "connection reset");
}

bool IsTimedOut(long err) { return Is(err, std::errc::timed_out, kWsaTimedOut); }

// "read tcp 127.0.0.1:5000->127.0.0.1:80: read: " and the like.
std::string SocketOp(const CurlFailure& f, std::string_view op) {
  // Both ends are needed for the address form; with either one unknown the text shrinks to "read:
  // " or "write: ".
  if (f.local.empty() || f.remote.empty()) return fmt::format("{}: ", op);
  return fmt::format("{} tcp {}->{}: {}: ", op, f.local, f.remote, op);
}

std::string ReadFailure(const CurlFailure& f) {
  // Tested before the number is looked at: a reset known only from the message has os_errno 0 and
  // would otherwise end up as "unexpected EOF".
  if (IsReset(f)) return SocketOp(f, "read") + "connection reset by peer";
  if (IsTimedOut(f.os_errno)) return SocketOp(f, "read") + "i/o timeout";
  if (f.os_errno != 0) return SocketOp(f, "read") + SocketErrorText(f.os_errno);
  // Without an error number the TLS layer or the socket saw the stream end.
  return "unexpected EOF";
}

std::string WriteFailure(const CurlFailure& f) {
  if (IsReset(f)) return SocketOp(f, "write") + "connection reset by peer";
  if (f.os_errno != 0) return SocketOp(f, "write") + SocketErrorText(f.os_errno);
  return SocketOp(f, "write") + "broken pipe";
}

std::string ConnectFailure(const CurlFailure& f) {
  const std::string dial = fmt::format("dial tcp {}: ", f.remote);
  if (IsTimedOut(f.os_errno)) return dial + "i/o timeout";
  if (f.os_errno != 0) return dial + "connect: " + SocketErrorText(f.os_errno);
  return dial + "connect: could not connect to server";
}

std::string VerifyFailure(const CurlFailure& f) {
  constexpr std::string_view kPrefix = "tls: failed to verify certificate: x509: ";
  // The name check runs after the chain check and reports through the error text alone.
  if (Contains(shared::AsciiLower(f.detail), "target host name")) {
    return fmt::format("{}certificate is not valid for {}", kPrefix, f.host);
  }
  switch (f.verify_result) {
    // OpenSSL has a separate code for each way a chain fails to reach a trusted root; these all
    // read as one condition.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return fmt::format("{}certificate signed by unknown authority", kPrefix);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("{}certificate has expired or is not yet valid", kPrefix);
    // The same wording as for the name check above, for a mismatch that arrives as a code instead
    // of text.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("{}certificate is not valid for {}", kPrefix, f.host);
    default:
      return fmt::format("{}{}", kPrefix, shared::AsciiLower(X509_verify_cert_error_string(f.verify_result)));
  }
}

std::string HandshakeFailure(const CurlFailure& f) {
  const std::string detail = shared::AsciiLower(f.detail);
  if (IsReset(f)) return SocketOp(f, "read") + "connection reset by peer";
  // Typical of https spoken to a plain HTTP port: the bytes that come back are no TLS record.
  if (Contains(detail, "wrong version number") || Contains(detail, "packet length too long") ||
      Contains(detail, "http request")) {
    return "tls: first record does not look like a TLS handshake";
  }
  // The 7 skipped below is the length of " alert ". From "...::sslv3 alert handshake failure" the
  // peer's "handshake failure" remains.
  if (const auto pos = detail.find(" alert "); pos != std::string::npos) {
    std::string alert = detail.substr(pos + 7);
    // With neither a comma nor a newline, find_first_of gives npos and substr keeps the whole
    // rest.
    alert = alert.substr(0, alert.find_first_of(",\n"));
    return "remote error: tls: " + alert;
  }
  if (Contains(detail, "unexpected eof") || Contains(detail, "ssl_error_syscall")) return "EOF";
  return "tls: handshake failure";
}

// "Protocol "ftp" not supported or disabled in libcurl" -> ftp
std::string QuotedWord(const std::string& detail) {
  const auto open = detail.find('"');
  if (open == std::string::npos) return {};
  const auto close = detail.find('"', open + 1);
  if (close == std::string::npos) return {};
  // For the example above, open is 9 and close is 13, so three characters are taken from position
  // 10.
  return shared::AsciiLower(std::string_view(detail).substr(open + 1, close - open - 1));
}

// Takes what follows the last ": ", so "Could not resolve proxy: proxy.corp" gives "proxy.corp".
// Empty when there is no such separator; the caller then needs a fallback.
std::string AfterColon(const std::string& detail) {
  const auto colon = detail.rfind(": ");
  return colon == std::string::npos ? std::string() : detail.substr(colon + 2);
}

}  // namespace

std::string SocketErrorText(long err) {
  if (Is(err, std::errc::connection_refused, kWsaConnRefused)) return "connection refused";
  if (Is(err, std::errc::connection_reset, kWsaConnReset)) return "connection reset by peer";
  if (Is(err, std::errc::network_unreachable, kWsaNetUnreach)) return "network is unreachable";
  // Worded as the socket layer words it, so an HTTP check and a port check to the same
  // unreachable host are classified alike.
  if (Is(err, std::errc::host_unreachable, kWsaHostUnreach)) return "destination host unreachable";
  if (Is(err, std::errc::timed_out, kWsaTimedOut)) return "i/o timeout";
  if (Is(err, std::errc::connection_aborted, kWsaConnAborted)) {
    return "software caused connection abort";
  }
  if (err == static_cast<long>(std::errc::broken_pipe)) return "broken pipe";
#ifdef EHOSTDOWN
  // std::errc has no name for this error and some platforms lack the macro, hence the guard; the
  // Winsock number below needs none.
  if (err == EHOSTDOWN) return "host is down";
#endif
  if (err == kWsaHostDown) return "host is down";
  std::string text = std::generic_category().message(static_cast<int>(err));
  // Only the first letter is lowered, so "Permission denied" becomes "permission denied". The cast
  // matters because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// The exchange's time ran out before a connection stood: libcurl says so only in its message.
// Worded as the port check words its own connect limit, so that one condition reads the same
// in every check.
bool TimedOutConnecting(const CurlFailure& f) {
  return static_cast<CURLcode>(f.code) == CURLE_OPERATION_TIMEDOUT &&
         shared::AsciiLower(f.detail).starts_with("connection timed out");
}

std::string DialTimeout(const CurlFailure& f) {
  return fmt::format("dial tcp {}: i/o timeout", f.remote);
}

// The wording of a failure before the proxy carried anything for us: the proxy, not the target,
// refused the connection or the tunnel, or could not be reached in time.
std::optional<std::string> ProxyFailure(const CurlFailure& f) {
  if (f.proxy.empty()) return std::nullopt;
  // 0 means no answer came, so it is no refusal. Integer division keeps just the class: 403 / 100
  // is 4 and is reported, while 200 to 299 pass.
  if (f.proxy_connect_code != 0 && f.proxy_connect_code / 100 != 2) {
    return fmt::format("proxyconnect tcp: proxy {} answered the tunnel request with status {}",
                       f.proxy, f.proxy_connect_code);
  }
  if (static_cast<CURLcode>(f.code) == CURLE_COULDNT_CONNECT) {
    return "proxyconnect tcp: " + ConnectFailure(f);
  }
  if (TimedOutConnecting(f)) return "proxyconnect tcp: " + DialTimeout(f);
  // The proxy is not to blame; nullopt sends the caller on to the target's wording.
  return std::nullopt;
}

}  // namespace

// The one table from libcurl's outcome to the wording of the failure.
std::string DescribeCurlFailure(const CurlFailure& f) {
  // Must come first: the codes below would word a refused tunnel or an unreachable proxy as a
  // failure of the target.
  if (auto proxy = ProxyFailure(f)) return *proxy;
  if (f.body_too_large) {
    return fmt::format("http: response body larger than {} bytes", f.max_body);
  }
  // Ahead of the switch, where a code such as CURLE_GOT_NOTHING would give a plain "EOF" and hide
  // that a pooled connection was involved.
  if (f.resend_refused) {
    // The peer closed the pooled connection as the request went out on it, without an answer.
    return fmt::format("http: server closed idle connection: {}",
                       IsReset(f) ? "connection reset by peer" : "EOF");
  }
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_OPERATION_TIMEDOUT:
      if (TimedOutConnecting(f)) return DialTimeout(f);
      return f.headers_done ? "context deadline exceeded (Client.Timeout or context cancellation "
                              "while reading body)"
                            : "context deadline exceeded (Client.Timeout exceeded while awaiting "
                              "headers)";
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", f.host);
    case CURLE_COULDNT_RESOLVE_PROXY: {
      // f.host is the target here, so the proxy's name has to come from libcurl's message.
      std::string proxy = AfterColon(f.detail);
      if (proxy.empty()) proxy = "proxy";
      return fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", proxy);
    }
    case CURLE_COULDNT_CONNECT:
      return ConnectFailure(f);
    case CURLE_PEER_FAILED_VERIFICATION:
      return VerifyFailure(f);
    case CURLE_SSL_CONNECT_ERROR:
      return HandshakeFailure(f);
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: failed to load trust anchors";
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "tls: " + shared::AsciiLower(curl_easy_strerror(static_cast<CURLcode>(f.code)));
    case CURLE_SEND_ERROR:
      return WriteFailure(f);
    case CURLE_RECV_ERROR:
      return ReadFailure(f);
    // Nothing at all came back, whereas CURLE_PARTIAL_FILE below means the reply broke off, as
    // when 10 of 100 announced bytes arrive.
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_WEIRD_SERVER_REPLY:
      return "net/http: HTTP/1.x transport connection broken: malformed HTTP response";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // A reply without a status line looks like HTTP/0.9 to libcurl, which reports it under this
      // code; it is the server's answer that is malformed, not the URL's scheme.
      if (Contains(shared::AsciiLower(f.detail), "http/0.9")) {
        return "net/http: HTTP/1.x transport connection broken: malformed HTTP response";
      }
      return fmt::format("unsupported protocol scheme \"{}\"", QuotedWord(f.detail));
    case CURLE_TOO_MANY_REDIRECTS:
      // The number is fixed text and has to stay in step with the client's redirect limit.
      return "stopped after 10 redirects";
    // The request's own URL is checked before any I/O, so a malformed one at this point came from
    // a redirect.
    case CURLE_URL_MALFORMAT:
      return "failed to parse Location header";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "http2: stream error";
    case CURLE_PROXY:
      return "proxyconnect tcp: " + shared::AsciiLower(curl_easy_strerror(static_cast<CURLcode>(f.code)));
    case CURLE_FILESIZE_EXCEEDED:
      return fmt::format("http: response body larger than {} bytes", f.max_body);
    default:
      return shared::AsciiLower(curl_easy_strerror(static_cast<CURLcode>(f.code)));
  }
}

}  // namespace nimbora::netio
