#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace nimbora {

// What a caller may need to tell apart without reading the text. Most errors are kOther.
enum class ErrorKind {
  kOther,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kNotFound,          // a lookup found no row
  // A request that may go out only once met a pooled connection that its peer had closed, and
  // was not sent again on a new one: the peer gave no answer to act on.
  kUnansweredOnClosedConnection,
};

// An error value: its full text, and the cause it wraps (if any) kept attached so a caller can
// still look at it. Copies are cheap: the cause is shared.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // The whole text, causes included ("load probe identity: open key: ...").
  const std::string& message() const { return message_; }
  // The kind of this error or, failing that, of the innermost cause that has one.
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  friend Error Wrap(std::string_view prefix, Error cause);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// "prefix: <cause text>", with the cause kept attached and its kind carried upwards.
inline Error Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.message(), cause.kind());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace nimbora
