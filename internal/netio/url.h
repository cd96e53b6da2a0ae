#pragma once

#include <string>
#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::netio {

// The parts of a URL that the HTTP layer and the request signer need. Parsing follows the
// rules of the web's common URL reading: a text without a scheme is a bare path (it parses, but
// no exchange can be made with it), and the path keeps the percent-encoding it was written with.
// The status API reads its request targets by the stricter generic syntax (api::ParseURL), which
// an address a user configured for a check must not be held to; both split the authority below.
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

// The sub-delimiters of the generic URI syntax: ! $ & ' ( ) * + , ; =
bool IsSubDelimiter(char c);

// An authority ("user:password@host:port") cut at its "@" and its port colon, as written.
struct Authority {
  bool has_userinfo = false;  // an "@" stood in it, even with nothing before it
  std::string_view userinfo;
  std::string_view host_port;  // everything after the userinfo
  std::string_view host;       // without the brackets of an IPv6 address
  bool bracketed = false;      // the host began with "["
  bool closed = false;         // ... and its "]" was found
  // What followed the host: empty, or ":port" - or, after a "]", whatever stood there, which
  // callers refuse.
  std::string_view after_host;
};
Authority SplitAuthority(std::string_view authority);

// Parses an absolute URL or a bare path. Fails with `parse "TEXT": reason` on control
// characters, a scheme without a name, a bad percent-escape, a bad host or port.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// The URL text with any password replaced by "***", for error texts and log lines.
std::string RedactURL(std::string_view text);

// The redacted URL in double quotes, with quotes, backslashes and control characters escaped:
// how error texts name a URL.
std::string QuotedURL(std::string_view text);

}  // namespace nimbora::netio
