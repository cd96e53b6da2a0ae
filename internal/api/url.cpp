/*
 * Splits URL text into its parts and decodes percent escapes in paths. ParseURL narrows one view
 * step by step: scheme off the front, fragment and query off the back, then the authority, and
 * what remains is the path. Parts are stored as written, except for the scheme, which is
 * lowercased; decoding is left to PathUnescape. The first rule broken ends the parse with an error
 * and no partial URL.
 */
#include "internal/api/url.h"

#include <fmt/format.h>

#include "internal/netio/url.h"

namespace nimbora::api {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHex accepts; anything else gives a meaningless number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Takes an unsigned char because a byte from 0x80 up would be negative as a signed char and count
// as below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// unreserved / sub-delims, and bytes beyond ASCII (internationalised names). A "%" is refused:
// escapes have no business in a host we compare byte for byte.
bool IsHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c) || netio::IsSubDelimiter(c)) return true;
  return c == '-' || c == '.' || c == '_' || c == '~';
}

// True for empty text, so a host followed by a bare ":" is accepted.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Result<void> CheckEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the "%": "%4" fails on length and "%zz" on its digits. The substr
    // in the message is cut at the end of the text, so it is valid for both.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

Result<void> CheckHostPort(const netio::Authority& parts) {
  if (parts.bracketed) {
    if (!parts.closed) return Fail("missing ']' in host");
    for (char c : parts.host) {
      if (!(IsHex(c) || c == ':' || c == '.')) return Fail("invalid IPv6 host");
    }
    if (!parts.after_host.empty() && parts.after_host.front() != ':') {
      return Fail("invalid character after ']' in host");
    }
  } else {
    for (char c : parts.host) {
      if (!IsHostChar(c)) return Fail(fmt::format("invalid character \"{}\" in host name", c));
    }
  }
  // Drops the ":" in front of the port. The test for empty is needed because substr(1) on an empty
  // view throws.
  const auto port = parts.after_host.empty() ? parts.after_host : parts.after_host.substr(1);
  if (!AllDigits(port)) return Fail(fmt::format("invalid port \":{}\" after host", port));
  return {};
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (IsControl(c)) return Fail("invalid control character in URL");
  }
  URL url;
  std::string_view rest = text;

  // A scheme is everything before the first ":" that comes ahead of any "/", "?" or "#".
  const auto colon = rest.find(':');
  const auto delim = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    const auto scheme = rest.substr(0, colon);
    if (scheme.empty()) return Fail("missing protocol scheme");
    if (!IsAlpha(scheme.front())) return Fail("first path segment in URL cannot contain colon");
    for (char c : scheme) {
      if (!(IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.')) {
        return Fail("first path segment in URL cannot contain colon");
      }
      url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    rest.remove_prefix(colon + 1);
  }

  // The fragment goes before the query because a "?" after "#" belongs to the fragment: "/a#b?c"
  // has the fragment "b?c" and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    if (auto ok = CheckEscapes(url.fragment); !ok) return Fail(ok.error());
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    // Kept apart from the text so that "/a?" with an empty query differs from "/a".
    url.has_query = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.has_authority = true;
    const netio::Authority parts = netio::SplitAuthority(authority);
    url.has_userinfo = parts.has_userinfo;
    url.userinfo = std::string(parts.userinfo);
    if (auto ok = CheckHostPort(parts); !ok) return Fail(ok.error());
    url.host = std::string(parts.host_port);
  } else if (url.scheme.empty()) {
    const auto first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if (auto ok = CheckEscapes(rest); !ok) return Fail(ok.error());
  url.path = std::string(rest);
  return url;
}

Result<std::string> PathUnescape(std::string_view path) {
  // Checking first guarantees two hex digits after each "%", so the loop can read ahead without
  // bounds tests.
  if (auto ok = CheckEscapes(path); !ok) return Fail(ok.error());
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // "%61" gives 6 * 16 + 1 = 97, the letter "a". Output is not scanned again, so "%2561"
      // becomes "%61" and stays that way.
      out.push_back(static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

}  // namespace nimbora::api
