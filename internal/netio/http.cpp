/*
 * Stores headers as an ordered list that is searched without regard to letter case, and checks a
 * request's method and URL before it is built. Names keep the caller's spelling in the list;
 * CanonicalHeaderKey produces the other form separately.
 */
#include "internal/netio/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/netio/url.h"
#include "internal/shared/ascii.h"

namespace nimbora::netio {
namespace {

// The first match wins among duplicates. The pointer leads into the list, so changing the headers
// can invalidate it.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (shared::EqualIgnoringAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

void HttpRequest::SetHeader(std::string name, std::string value) {
  // Drops every spelling of the name, duplicates included; the new entry then goes to the end.
  std::erase_if(headers, [&](const auto& h) { return shared::EqualIgnoringAsciiCase(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpRequest::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

const std::string* HttpResponse::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

bool IsHttpToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsHttpToken(name)) return out;
  bool upper = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    // Only a dash raises the next letter, so "eTAG" becomes "Etag".
    upper = ch == '-';
  }
  return out;
}

Result<HttpRequest> NewRequest(std::string method, std::string url, std::string body) {
  if (!IsHttpToken(method)) return Fail(fmt::format("net/http: invalid method \"{}\"", method));
  // The parsed form is discarded; the request keeps the URL as written.
  if (auto parsed = ParseURL(url); !parsed) return Fail(parsed.error());
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

}  // namespace nimbora::netio
