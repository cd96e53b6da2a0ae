#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbora::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the handlers see it. Only the head is kept: no route reads a body.
struct Request {
  std::string method;
  std::string target;  // as sent on the request line
  std::string path;    // the target's path, percent-decoded
  // Host and port as the client addressed them: from an absolute-form target when it names a
  // host, otherwise the Host header (empty when there is none).
  std::string host;
  int minor_version = 1;  // HTTP/1.x
  HeaderList headers;     // in arrival order, names as sent, values without surrounding blanks

  // The first value of the named header (case-insensitive), nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Set once a reply has been produced; a failure after that point cannot turn it into a 500.
  bool written = false;

  // Replaces every earlier value of the header.
  void SetHeader(std::string_view name, std::string value);
  std::optional<std::string_view> Header(std::string_view name) const;
};

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

void WriteJSON(Response& res, int status, std::string json);
void WriteText(Response& res, int status, std::string_view content_type, std::string text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// What the connection needs to know about a request beyond its head.
struct RequestHead {
  Request request;
  bool keep_alive = true;          // what the client asked for; the server may still close
  std::size_t content_length = 0;  // 0 when absent
  bool has_transfer_encoding = false;
  bool expect_continue = false;
};

// A request head the server cannot take: the status to answer and a short reason for the body.
struct HeadError {
  int status;
  std::string reason;
};

// Parses the head (request line and header lines, up to and including the empty line).
// Lines may end in CRLF or LF.
std::pair<std::optional<RequestHead>, std::optional<HeadError>> ParseRequestHead(
    std::string_view head);

// Finds the end of a request head in buf, starting the search at *scan_from (which is advanced so
// that repeated calls over a growing buffer stay linear). Returns the offset just past the empty
// line, or npos.
std::size_t FindHeadEnd(std::string_view buf, std::size_t* scan_from);

// The bytes of a reply. Adds Date and Content-Length unless present, "Connection: close" when
// the connection will close, and "Connection: keep-alive" for an HTTP/1.0 client that keeps it.
// A reply to HEAD carries no body.
std::string SerializeResponse(const Response& res, bool head_request, bool close,
                              bool http10_keep_alive);

std::string_view ReasonPhrase(int status);

}  // namespace nimbora::api
