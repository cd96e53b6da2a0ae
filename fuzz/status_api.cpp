// Request bytes from a local client of the status API, through the same parsing, Host and
// Origin checks and routes as on a socket.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbora;
  static const std::unique_ptr<api::Server> server = api::New([] {
    return engine::Status{true, true, "AB12CD34EF", "26.0725", "1h 0m"};
  });
  const std::string replies =
      server->AnswerBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every reply, the server's own refusals included, carries the security headers.
  if (!replies.empty() && (!replies.starts_with("HTTP/1.1 ") ||
                           replies.find("\r\nX-Frame-Options: DENY\r\n") == std::string::npos)) {
    std::abort();
  }
  return 0;
}
