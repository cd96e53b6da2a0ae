#pragma once

#include <string>
#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::netio {

// The parts of a URL that the HTTP layer and the request signer need. Parsing follows the
// rules of the web's common URL reading: a text without a scheme is a bare path (it parses, but
// no exchange can be made with it), and the path keeps the percent-encoding it was written with.
struct URL {
  std::string scheme;          // lower case; empty when the text names none
  std::string userinfo;        // "user" or "user:password" as written; empty when absent
  std::string host;            // name or address, IPv6 without brackets; empty when absent
  std::string port;            // decimal text as written; empty when absent
  std::string escaped_path;    // percent-encoded; empty when the URL has no path ("http://h")
  std::string raw_query;       // without the "?"; empty when absent
  bool has_authority = false;  // "//" followed the scheme
  bool has_query = false;

  // host, bracketed when it is an IPv6 address, and ":port" when a port was given.
  std::string HostPort() const;
  // The URL as requests put it on the wire: scheme://authority/path?query, with the path and the
  // query escaped where the text left characters that cannot travel as they are.
  std::string WireForm() const;
};

// Parses an absolute URL or a bare path. Fails with `parse "TEXT": reason` on control
// characters, a scheme without a name, a bad percent-escape, a bad host or port.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// The URL text with any password replaced by "***", for error texts and log lines.
std::string RedactURL(std::string_view text);

// The redacted URL in double quotes, with quotes, backslashes and control characters escaped:
// how error texts name a URL.
std::string QuotedURL(std::string_view text);

}  // namespace nimbora::netio
