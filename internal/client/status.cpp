#include "internal/client/status.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/native/native.h"

namespace nimbora::client {
namespace {

constexpr std::string_view kStatusURL = "http://127.0.0.1:9898/status";
constexpr std::chrono::seconds kStatusTimeout{5};
// Of a refusal only the start is worth showing; a longer body is cut here.
constexpr std::size_t kMaxErrorBody = 4096;

std::string_view ReasonPhrase(long code) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [known, phrase] : kPhrases) {
    if (known == code) return phrase;
  }
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Tells when the body holds a whole first value, so that nothing after it is waited for. Only an
// object or an array can be told complete before the body ends; a status record is an object.
class FirstValueScanner {
 public:
  bool Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (done_) break;
      if (!started_) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        started_ = true;
        container_ = c == '{' || c == '[';
        depth_ = container_ ? 1 : 0;
        continue;
      }
      if (!container_) break;
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        done_ = true;
      }
    }
    return done_;
  }

 private:
  bool started_ = false;
  bool container_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool done_ = false;
  int depth_ = 0;
};

// What arrived of one exchange.
struct Reply {
  CURL* easy = nullptr;
  bool head_done = false;  // the final reply's head has arrived
  long status = 0;
  std::string body;
  bool stopped = false;  // we ended the body read: enough of it was there
  FirstValueScanner scanner;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(reply->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim reply (100 Continue) is followed by the real one.
    if (code >= 200) {
      reply->head_done = true;
      reply->status = code;
    }
  }
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string_view chunk(data, size * count);
  if (reply->status != 200) {
    chunk = chunk.substr(0, kMaxErrorBody - reply->body.size());
    reply->body.append(chunk);
    if (reply->body.size() < kMaxErrorBody) return size * count;
  } else {
    reply->body.append(chunk);
    if (!reply->scanner.Feed(chunk)) return size * count;
  }
  reply->stopped = true;
  return 0;
}

// Lets a cancellation wake the wait of a transfer. The context may run its callbacks after the
// registration was dropped, so the callback holds this and finds the handle gone.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Forget() {
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The request, ready to send: the parsed address and the transfer that will fetch it.
struct Request {
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char error_text[CURL_ERROR_SIZE] = {};
};

Result<void> BuildRequest(Request& request, const std::string& url, Reply& reply) {
  InitCurlOnce();
  request.url.reset(curl_url());
  request.easy.reset(curl_easy_init());
  if (!request.url || !request.easy) return Fail("out of memory");
  if (const auto code = curl_url_set(request.url.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return Fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(code)));
  }
  CURL* easy = request.easy.get();
  reply.easy = easy;
  curl_easy_setopt(easy, CURLOPT_CURLU, request.url.get());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // The agent sits on this machine: a proxy from the environment must not carry the request
  // away, and a redirect must not lead it anywhere else.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, request.error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  return {};
}

Error TransferError(Request& request, CURLcode code) {
  std::string text = request.error_text[0] != '\0' ? request.error_text : curl_easy_strerror(code);
  long os_error = 0;
  curl_easy_getinfo(request.easy.get(), CURLINFO_OS_ERRNO, &os_error);
  if (os_error != 0) {
    text += fmt::format(" ({})",
                        native::ErrorText({static_cast<int>(os_error), std::system_category()}));
  }
  return Error(std::move(text));
}

// Runs the transfer until it ends, the context ends or the client's time is up. Returns the
// cause when the transfer did not reach its end (a body read we stopped ourselves counts as
// the end).
std::optional<Error> Perform(const runtime::Context& ctx, const HttpClient& client,
                             Request& request, const Reply& reply) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return Error("out of memory");
  auto [call_ctx, release] = runtime::WithTimeout(ctx, client.timeout);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto registration = call_ctx.OnCancel([waker](const Error&) { waker->Wake(); });
  curl_multi_add_handle(multi.get(), request.easy.get());

  std::optional<Error> failure;
  for (;;) {
    if (auto err = call_ctx.Err()) {
      failure = std::move(*err);
      break;
    }
    int running = 0;
    if (const auto code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
      failure = Error(curl_multi_strerror(code));
      break;
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
      const CURLcode result = message != nullptr ? message->data.result : CURLE_OK;
      if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && reply.stopped)) {
        failure = TransferError(request, result);
      }
      break;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*call_ctx.Deadline() - runtime::Clock::now());
    const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }

  waker->Forget();
  registration.Reset();
  release();
  curl_multi_remove_handle(multi.get(), request.easy.get());
  return failure;
}

// The record from the first JSON value of the body. Unknown members are skipped, missing ones
// and null ones keep the empty value, as null for the whole record does.
Result<Status> Decode(const std::string& body) {
  nlohmann::json value;
  try {
    // Reading from a stream stops after the first value and leaves what follows unread.
    std::istringstream in(body);
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  Status status;
  if (value.is_null()) return status;
  if (!value.is_object()) {
    return Fail(fmt::format("cannot decode a JSON {} into the status record", value.type_name()));
  }
  const auto flag = [&](const char* key, bool& out) -> Result<void> {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_boolean()) {
      return Fail(fmt::format("member \"{}\" is a JSON {}, not a boolean", key, it->type_name()));
    }
    out = it->get<bool>();
    return {};
  };
  const auto text = [&](const char* key, std::string& out) -> Result<void> {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return Fail(fmt::format("member \"{}\" is a JSON {}, not a string", key, it->type_name()));
    }
    out = it->get<std::string>();
    return {};
  };
  namespace key = shared::status_json;
  for (const auto& step :
       {flag(key::kIsRegistered, status.IsRegistered), flag(key::kIsConnected, status.IsConnected),
        text(key::kProbeSerialNo, status.ProbeSerialNo),
        text(key::kProbeVersion, status.ProbeVersion), text(key::kUptime, status.Uptime)}) {
    if (!step) return Fail(step.error());
  }
  return status;
}

}  // namespace

Result<Status> GetStatus(const runtime::Context& ctx) {
  return getStatus(ctx, std::string(kStatusURL), HttpClient{kStatusTimeout});
}

Result<Status> getStatus(const runtime::Context& ctx, const std::string& url,
                         const HttpClient& client) {
  Request request;
  Reply reply;
  if (auto built = BuildRequest(request, url, reply); !built) {
    return Fail(Wrap("create status request", built.error()));
  }
  const auto failure = Perform(ctx, client, request, reply);
  const auto cause = [&] {
    return Wrap(fmt::format("Get \"{}\"", url),
                failure ? *failure : Error("the reply ended before its head"));
  };
  if (!reply.head_done) return Fail(Wrap("contact local agent", cause()));
  // Replies to which HTTP gives no content at all, unlike a merely empty one.
  if (reply.status == 204 || reply.status == 304) {
    return Fail("local agent returned an empty response body");
  }
  if (reply.status != 200) {
    // A failed read ends the error text early and is otherwise of no interest.
    std::string_view text = TrimSpace(reply.body);
    if (text.empty()) text = ReasonPhrase(reply.status);
    return Fail(fmt::format("local agent returned HTTP {}: {}", reply.status, text));
  }
  if (failure) return Fail(Wrap("decode status response", cause()));
  auto status = Decode(reply.body);
  if (!status) return Fail(Wrap("decode status response", status.error()));
  return status;
}

}  // namespace nimbora::client
