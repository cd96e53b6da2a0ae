/*
 * Turns URL text into its parts and back into the form sent on the wire, and renders URLs for
 * error texts. ParseURL cuts the text from the outside in: fragment, scheme, query, authority,
 * then path, each step working on what the previous one left. libcurl gets the last word on a URL
 * with an authority. The path is normalised during parsing, while the query stays raw until
 * WireForm escapes it. Parse failures go through ParseError, which quotes the redacted text.
 */
#include "internal/netio/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace nimbora::netio {
namespace {

// The cast matters: std::isxdigit is undefined for a negative char, which a non-ASCII byte can be.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a digit that IsHex accepts; anything else gives a meaningless number. For 'F' the last
// line yields 70 - 65 + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Quotes a text the way error messages show a URL: in double quotes, with quotes, backslashes
// and control characters escaped so that one error stays on one log line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps UTF-8 bytes, 0x80 and up, from comparing below 0x20 and being
  // escaped as control characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parse {}: {}", QuotedURL(text), reason));
}

// Characters a path may carry unescaped; everything else is sent percent-encoded.
bool PathNeedsEscape(unsigned char c) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    // This covers "%", "?" and "#" too, so when EscapePath re-encodes a decoded path, a literal
    // one of these cannot turn into an escape or a delimiter.
    default:
      return true;
  }
}

// Whether a path as written can be sent unchanged: only unreserved characters, sub-delimiters
// and percent-escapes.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (IsSubDelimiter(static_cast<char>(c))) continue;
    switch (c) {
      case ':':
      case '@':
      case '[':
      case ']':
      // The digits after "%" are not looked at here; ParseURL runs BadEscape on the path first.
      case '%':
        continue;
      default:
        if (PathNeedsEscape(c)) return false;
    }
  }
  return true;
}

// Checks every "%" of s; returns the offending escape when one is not followed by two hex digits.
std::optional<std::string_view> BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      // The slice is clipped at the end of the text: for "/a%4" the "%" is at 2 of 4 bytes, so
      // min(3, 2) returns "%4".
      return s.substr(i, std::min<std::size_t>(3, s.size() - i));
    }
    i += 2;
  }
  return std::nullopt;
}

// Decodes without checking digits, so the input must have passed BadEscape. "%7e" becomes 7 * 16 +
// 14 = 126, which is "~".
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (PathNeedsEscape(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A path written with characters that cannot travel as they are (a blank, a quote, non-ASCII)
// is decoded and encoded afresh; a path that can travel keeps its exact spelling.
std::string EscapedPathOf(std::string_view raw) {
  if (ValidEncodedPath(raw)) return std::string(raw);
  // Decoding first avoids escaping an escape: "/a%41 b" becomes "/aA b" and then "/aA%20b",
  // whereas encoding it directly would turn "%41" into "%2541".
  return EscapePath(Unescape(raw));
}

// The query travels as written, except for the bytes no request line may carry raw.
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "%" is left alone, so escapes already in the query are not doubled. Control characters below
    // 0x20 need no case here, as ParseURL refuses them.
    if (c == ' ' || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Lets libcurl's parser judge the authority, so that whatever parses here is also accepted when
// the exchange is made.
std::optional<std::string> CheckWithCurl(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return "out of memory";
  // libcurl needs a terminated string, which a string_view does not promise. ParseURL has already
  // refused NUL bytes, so c_str() covers the whole text.
  const std::string copy(text);
  // The flags keep libcurl from refusing a scheme it has no support for or a space, and from
  // resolving dot segments such as "/a/../b".
  const CURLUcode rc =
      curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE);
  if (rc == CURLUE_OK) return std::nullopt;
  if (rc == CURLUE_NO_HOST) return "missing host";
  // libcurl's messages begin with a capital; lowering it lets the reason read on after "parse ...:
  // ".
  std::string reason = curl_url_strerror(rc);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

bool ValidPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsSubDelimiter(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// The views point into the caller's text and must not outlive it. "user:pw@[::1]:9" gives userinfo
// "user:pw", host_port "[::1]:9", host "::1" and after_host ":9".
Authority SplitAuthority(std::string_view authority) {
  Authority out;
  // The last "@" ends the userinfo, so an earlier one stays part of it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  out.host_port = authority;
  if (authority.starts_with('[')) {
    out.bracketed = true;
    const auto close = authority.find(']');
    out.closed = close != std::string_view::npos;
    // The index of "]" counts the leading "[", hence close - 1: in "[::1]:9" it is 4 and the host
    // has 3 characters. Unclosed, the host is all that remains.
    out.host = authority.substr(1, out.closed ? close - 1 : std::string_view::npos);
    if (out.closed) out.after_host = authority.substr(close + 1);
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) out.after_host = authority.substr(colon);
  }
  return out;
}

std::string URL::HostPort() const {
  // A colon in the host marks an IPv6 address; without brackets its colons would run into the
  // port's.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// Needs a URL with a scheme and authority, since "://" is written regardless. The userinfo is
// included with its password, so log lines should use RedactURL instead. A "?" with nothing after
// it is dropped.
std::string URL::WireForm() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += HostPort();
  out += escaped_path;
  if (has_query && !raw_query.empty()) out += "?" + EscapeQuery(raw_query);
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // Runs over the whole text, fragment included, before anything is cut off.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(ParseError(text, "net/url: invalid control character in URL"));
    }
  }
  URL url;
  std::string_view rest = text.substr(0, text.find('#'));

  // The scheme: a letter, then letters, digits, "+", "-" or "."; ended by ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so "1a:b/c" goes on as a path and fails the
      // colon check below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(text, "missing protocol scheme"));
      url.scheme = std::string(rest.substr(0, i));
      for (char& ch : url.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest.remove_prefix(i + 1);
    }
    break;
  }

  // The query must go before the authority and path are split, or a "/" or "@" inside it would be
  // taken for theirs.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) return url;  // opaque, such as "mailto:x"; never an HTTP target
    const auto colon = rest.find(':');
    // With no "/" at all, find returns npos, the largest value, so the colon still counts as lying
    // in the first segment.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }

  // Without a scheme, a leading "//" is just part of the path.
  if (!url.scheme.empty() && rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const Authority parts = SplitAuthority(authority);
    url.userinfo = std::string(parts.userinfo);
    if (parts.bracketed && !parts.closed) return Fail(ParseError(text, "missing ']' in host"));
    url.host = std::string(parts.host);
    std::string_view port_part = parts.after_host;
    // Only a bracketed host can be followed by something other than a colon, as in "[::1]x".
    if (!port_part.empty() && !port_part.starts_with(':')) {
      return Fail(ParseError(text, fmt::format("invalid port {} after host", Quote(port_part))));
    }
    if (!port_part.empty()) {
      port_part.remove_prefix(1);
      if (!ValidPort(port_part)) {
        return Fail(ParseError(
            text, fmt::format("invalid port {} after host", Quote(":" + std::string(port_part)))));
      }
      url.port = std::string(port_part);
    }
  }

  // By now rest holds the path alone, so a bad escape in the query is not reported.
  if (const auto bad = BadEscape(rest)) {
    return Fail(ParseError(text, fmt::format("invalid URL escape {}", Quote(*bad))));
  }
  url.escaped_path = EscapedPathOf(rest);

  // Comes last so that the specific reasons above win over libcurl's. The fragment is left out
  // here as well.
  if (url.has_authority) {
    if (auto reason = CheckWithCurl(text.substr(0, text.find('#')))) {
      return Fail(ParseError(text, *reason));
    }
  }
  return url;
}

std::string RedactURL(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  const auto start = sep + 3;
  const auto end = text.find_first_of("/?#", start);
  const std::string_view authority =
      text.substr(start, end == std::string_view::npos ? end : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

std::string QuotedURL(std::string_view text) { return Quote(RedactURL(text)); }

}  // namespace nimbora::netio
