/*
 * Signs an HTTP request with the device key and attaches the proof as headers. SignRequest derives
 * the key id from the public key, takes the time and a new request id, joins them with method,
 * path, serial and body hash into one text, and has the key sign that text's SHA-256. The headers
 * carry key id, time and request id exactly as signed, whereas the serial gets no header here.
 */
#include "internal/deviceidentity/request.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/shared/ids.h"

namespace nimbora::deviceidentity {
namespace {

// The path of a URL exactly as written in it (so still percent-encoded): what follows the
// authority, up to the query or fragment. A URL without an authority is taken as a bare path.
std::string_view escapedPathOf(std::string_view url) {
  std::string_view rest = url;
  const auto scheme_end = rest.find("://");
  const auto first_delim = rest.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && scheme_end < first_delim) {
    rest.remove_prefix(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);
  }
  const auto path_end = rest.find_first_of("?#");
  return path_end == std::string_view::npos ? rest : rest.substr(0, path_end);
}

std::string UnixSeconds(const shared::Instant& t) {
  // Floor rounds towards the past even before 1970, where a plain cast would round towards zero.
  return std::to_string(
      std::chrono::floor<std::chrono::seconds>(t.time).time_since_epoch().count());
}

}  // namespace

std::string CanonicalRequest(std::string_view method, std::string_view escaped_path,
                             std::string_view serial, std::string_view key_id,
                             std::string_view timestamp, std::string_view request_id,
                             std::string_view body) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", kSchemeTag, upper, escaped_path, serial,
                     key_id, timestamp, request_id, EncodeBase64URL(Sha256(body)));
}

Result<void> SignRequest(netio::HttpRequest& request, std::string_view body,
                         std::string_view serial, Key& key, const shared::Instant& now) {
  auto der = PublicKeyDER(key);
  if (!der) return Fail(der.error());
  const std::string key_id = KeyID(*der);
  const std::string timestamp = UnixSeconds(now);
  const std::string request_id = shared::GetUUID();
  const std::string canonical = CanonicalRequest(request.method, escapedPathOf(request.url), serial,
                                                 key_id, timestamp, request_id, body);
  const Sha256Digest digest = Sha256(canonical);
  auto signature = key.SignDigest(digest);
  if (!signature) return Fail(Wrap("sign probe request", signature.error()));

  // Headers are set only now, with both steps that can return an error behind, so a failed
  // signature cannot leave a half-signed request.
  request.SetHeader(std::string(kHeaderKeyID), key_id);
  request.SetHeader(std::string(kHeaderPublicKey), EncodeBase64URL(*der));
  request.SetHeader(std::string(kHeaderTimestamp), timestamp);
  request.SetHeader(std::string(kHeaderRequestID), request_id);
  request.SetHeader(std::string(kHeaderSignature), EncodeBase64URL(*signature));
  return {};
}

}  // namespace nimbora::deviceidentity
