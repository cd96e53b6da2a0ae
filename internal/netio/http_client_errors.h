#pragma once

#include <cstddef>
#include <string>

namespace nimbora::netio {

// What is known about an exchange that libcurl gave up.
struct CurlFailure {
  int code = 0;            // the CURLcode
  long os_errno = 0;       // errno (or WSA code) of the failed socket call, 0 when unknown
  long verify_result = 0;  // the X509 verification result
  std::string detail;      // libcurl's error buffer
  std::string host;        // host the request named
  std::string remote;      // "ip:port" of the peer ("[::1]:80" for IPv6); URL host:port if unknown
  std::string local;       // "ip:port" of our end; may be empty
  bool headers_done = false;  // the final response's headers had arrived
  std::size_t max_body = 0;   // the body limit, for a body that exceeded it
  bool body_too_large = false;
  // A reused connection failed under a request that may go out only once, and libcurl was
  // about to send it again on a new connection.
  bool resend_refused = false;
  std::string proxy;             // the proxy the exchange went through; empty: direct
  long proxy_connect_code = 0;   // the proxy's answer to the tunnel request, 0 when none came
};

// The text of a failed exchange, without the `Method "URL": ` prefix. Each condition carries
// the wording that failure classification reads: "connect: connection refused",
// "context deadline exceeded", "no such host", "tls: ...", "connection reset by peer", "EOF".
std::string DescribeCurlFailure(const CurlFailure& failure);

// The text of a socket error number: "connection refused", "connection reset by peer", ...
std::string SocketErrorText(long err);

}  // namespace nimbora::netio
