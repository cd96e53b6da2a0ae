/*
 * Turns the bytes of an HTTP/1.x request head into a Request with its framing facts, and a
 * Response back into bytes. FindHeadEnd gives the offset where a head ends, and ParseRequestHead
 * takes the bytes up to there, splits them into lines, checks each part and fills in host, path
 * and keep-alive last, since those depend on the headers and the HTTP version. On the way out,
 * handlers fill a Response through WriteText or WriteJSON and SerializeResponse adds the framing
 * headers. No state is kept between calls, except for the scan position that the caller of
 * FindHeadEnd owns.
 */
#include "internal/api/message.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "internal/api/url.h"

namespace nimbora::api {
namespace {

// Folds ASCII letters only and ignores the locale, so bytes beyond ASCII compare as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// An empty string is no token, which refuses a header line that starts with ":". A blank is no
// token character either, so the name in "Host : h" fails here.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Field values may hold HTAB, visible ASCII and any byte beyond ASCII, nothing else.
bool IsValidFieldValue(std::string_view s) {
  // The loop variable must be unsigned: as a signed char, a byte from 0x80 up would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Returns a view into the same storage; nothing is copied, so the result lives only as long as the
// text behind s.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Does a comma-separated header value (such as Connection) hold the token?
bool HasToken(std::string_view list, std::string_view token) {
  // For "foo, Close" and the token "close", the first round compares "foo", the second " Close"
  // with its blank trimmed, which matches. Without a comma, substr takes the whole rest and the
  // loop ends.
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (EqualsIgnoreCase(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadError Bad(std::string reason) { return HeadError{400, std::move(reason)}; }

// The day and month names come from fixed tables because HTTP dates are English whatever the
// locale, and the time is UTC, as the literal "GMT" promises.
std::string HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm =
      fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Erasing before appending leaves one entry, which moves to the end of the list and takes the
  // new spelling of the name.
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

void WriteJSON(Response& res, int status, std::string json) {
  WriteText(res, status, kJSONContentType, std::move(json));
}

// Replaces the status, content type and body but leaves other headers alone, so those set by an
// earlier layer stay on the reply.
void WriteText(Response& res, int status, std::string_view content_type, std::string text) {
  res.status = status;
  res.SetHeader("Content-Type", std::string(content_type));
  res.body = std::move(text);
  res.written = true;
}

// Between calls *scan_from holds the start of the first unfinished line, not the end of the
// buffer: a "\r" whose "\n" has yet to arrive is then judged again as a whole line. It is left
// alone on success, so the caller must reset it before searching for another head.
std::size_t FindHeadEnd(std::string_view buf, std::size_t* scan_from) {
  std::size_t line_start = *scan_from;
  while (true) {
    const auto nl = buf.find('\n', line_start);
    if (nl == std::string_view::npos) {
      *scan_from = line_start;
      return std::string_view::npos;
    }
    const auto line = buf.substr(line_start, nl - line_start);
    // The request line itself is never the terminating empty line.
    if (line_start != 0 && (line.empty() || line == "\r")) return nl + 1;
    line_start = nl + 1;
  }
}

// Exactly one half of the returned pair is set, so callers may read the error whenever the head is
// absent.
std::pair<std::optional<RequestHead>, std::optional<HeadError>> ParseRequestHead(
    std::string_view head) {
  // These views, and content_length below, point into the caller's buffer; what outlives the call
  // is copied into out.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    auto line = head.substr(0, nl);
    // Only one "\r" is removed. A second one stays in the field value and is refused there as a
    // control character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  // Input that begins with an empty line ends up here, because the loop above stops at it before
  // storing anything.
  if (lines.empty()) return {std::nullopt, Bad("malformed HTTP request")};

  RequestHead out;
  Request& req = out.request;

  // Request line: method SP request-target SP HTTP-version.
  const auto line = lines.front();
  const auto sp1 = line.find(' ');
  // A missing first blank is passed on as npos, so one test covers both. "GET /a b HTTP/1.1" gets
  // through with the version "b HTTP/1.1", which fails the length test.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {std::nullopt, Bad("malformed HTTP request")};
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const auto version = line.substr(sp2 + 1);
  if (!IsToken(req.method)) return {std::nullopt, Bad("invalid method")};
  // The length is tested first, as the indexes up to 7 rely on it.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return {std::nullopt, Bad("malformed HTTP version")};
  }
  // A well-formed version with another major number gets 505 rather than 400.
  if (version[5] != '1') return {std::nullopt, HeadError{505, "unsupported protocol version"}};
  req.minor_version = version[7] - '0';

  // Header lines.
  int host_count = 0;
  std::optional<std::string_view> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto field = lines[i];
    // front() needs a non-empty line, which holds because the splitting loop stops at the first
    // empty one.
    if (field.front() == ' ' || field.front() == '\t') {
      return {std::nullopt, Bad("malformed MIME header line")};  // obsolete line folding
    }
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return {std::nullopt, Bad("malformed MIME header line")};
    const auto name = field.substr(0, colon);
    const auto value = TrimBlanks(field.substr(colon + 1));
    if (!IsToken(name)) return {std::nullopt, Bad("invalid header name")};
    if (!IsValidFieldValue(value)) return {std::nullopt, Bad("invalid header value")};
    if (EqualsIgnoreCase(name, "Host")) ++host_count;
    if (EqualsIgnoreCase(name, "Content-Length")) {
      // Repeats are accepted when their text is identical. Differing values would leave the end of
      // the body ambiguous; the comparison is textual, so "5" and "05" conflict too.
      if (content_length && *content_length != value) {
        return {std::nullopt, Bad("message cannot contain multiple Content-Length headers")};
      }
      content_length = value;
    }
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) out.has_transfer_encoding = true;
    if (EqualsIgnoreCase(name, "Expect") && EqualsIgnoreCase(value, "100-continue")) {
      out.expect_continue = true;
    }
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  if (host_count > 1) return {std::nullopt, Bad("too many Host headers")};
  // An empty "Host:" line counts as present, so host can still be empty after this check. CONNECT
  // is exempt because its target already names the host.
  if (host_count == 0 && req.minor_version >= 1 && req.method != "CONNECT") {
    return {std::nullopt, Bad("missing required Host header")};
  }
  if (content_length) {
    const auto cl = *content_length;
    // Eighteen digits stay below 10^18, which fits a 64-bit size_t, so the loop needs no overflow
    // check. A sign is not a digit and is refused there.
    if (cl.empty() || cl.size() > 18) return {std::nullopt, Bad("bad Content-Length")};
    std::size_t n = 0;
    for (char c : cl) {
      if (c < '0' || c > '9') return {std::nullopt, Bad("bad Content-Length")};
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    out.content_length = n;
  }

  // Request target: origin-form, absolute-form, authority-form (CONNECT) or "*".
  std::string url_host;
  if (req.target == "*") {
    req.path.assign(1, '*');  // (not = "*": g++ 12 warns falsely on that, PR 105329)
  } else if (!req.target.empty() && req.target.front() == '/') {
    // The whole target up to "?" is the path: "//x" is a path here, not an authority.
    const auto raw_path = std::string_view(req.target).substr(0, req.target.find('?'));
    // Decoding comes after the cut at "?", so "/a%3Fb?x" gives the path "/a?b" and an escaped
    // question mark does not start a query.
    auto path = PathUnescape(raw_path);
    if (!path) return {std::nullopt, Bad("invalid URI for request")};
    req.path = std::move(*path);
  } else if (req.method == "CONNECT") {
    // A CONNECT target is a bare "host:port"; the prefix lets ParseURL read it as an authority.
    // The path stays empty.
    std::string as_url = "http://";
    as_url += req.target;
    auto url = ParseURL(as_url);
    if (!url || !url->path.empty() || url->has_query || url->has_fragment) {
      return {std::nullopt, Bad("invalid URI for request")};
    }
    url_host = url->host;
  } else {
    auto url = ParseURL(req.target);
    // A target such as "status" has no scheme and no leading slash, so it fits none of the forms.
    if (!url || url->scheme.empty()) return {std::nullopt, Bad("invalid URI for request")};
    auto path = PathUnescape(url->path);
    if (!path) return {std::nullopt, Bad("invalid URI for request")};
    req.path = std::move(*path);
    url_host = url->host;
  }
  // A host named by the target wins over the Host header.
  req.host = !url_host.empty() ? url_host : std::string(req.Header("Host").value_or(""));

  // A missing header reads as an empty list, which leaves the default of the version: HTTP/1.0
  // closes, later minor versions stay open.
  const auto connection = req.Header("Connection").value_or("");
  if (req.minor_version == 0) {
    out.keep_alive = HasToken(connection, "keep-alive");
  } else {
    out.keep_alive = !HasToken(connection, "close");
  }
  return {std::move(out), std::nullopt};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // An unlisted status still gives a valid status line, with the blank after the code and no
      // phrase.
      return "";
  }
}

std::string SerializeResponse(const Response& res, bool head_request, bool close,
                              bool http10_keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, ReasonPhrase(res.status));
  for (const auto& [name, value] : res.headers) {
    if (EqualsIgnoreCase(name, "Connection")) continue;  // the connection decides that
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  }
  if (!res.Header("Date")) fmt::format_to(std::back_inserter(out), "Date: {}\r\n", HTTPDate());
  // The size is that of the stored body even for HEAD, whose reply announces the length without
  // sending the bytes. A length already set is kept as it is, so it has to match the body.
  if (!res.Header("Content-Length")) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body.size());
  }
  // Closing takes precedence over http10_keep_alive. With neither flag no Connection header is
  // written, as HTTP/1.1 stays open by default.
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_request) out += res.body;
  return out;
}

}  // namespace nimbora::api
