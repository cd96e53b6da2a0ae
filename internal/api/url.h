#pragma once

#include <string>
#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::api {

// A URL split into its RFC 3986 parts, kept as written except the scheme, which is lower-cased.
// The status API holds what reaches it to the generic syntax, strictly: every host character is
// checked, fragments and relative references are read. netio::ParseURL reads the looser form a
// configured address may take and leaves the host to libcurl; both split the authority with
// netio::SplitAuthority.
struct URL {
  std::string scheme;
  bool has_authority = false;  // "//" followed the scheme (or began the text)
  bool has_userinfo = false;   // an "@" stood in the authority, even with nothing before it
  std::string userinfo;
  std::string host;  // host and port, as written: "127.0.0.1:9898", "[::1]:80"
  std::string path;  // still percent-encoded
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// Splits text by the generic URI syntax. Fails on control characters, a scheme that is not
// ALPHA *(ALPHA / DIGIT / "+" / "-" / ".") (or a colon in the first segment of a relative
// reference), a character that may not stand in a host, a port that is not digits, and a broken
// percent-escape in the path or fragment.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// Decodes %XX escapes of a path; fails on a broken escape. "+" stays "+".
[[nodiscard]] Result<std::string> PathUnescape(std::string_view path);

}  // namespace nimbora::api
