#include "internal/engine/cloud/request_auth.h"

#include "internal/deviceidentity/devicekey.h"
#include "internal/deviceidentity/request.h"
#include "internal/shared/paths.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {

Result<void> signProbeRequest(netio::HttpRequest& request, std::string_view body,
                              std::string_view serial) {
  auto key = deviceidentity::LoadOrCreate(shared::GetDataDir());
  if (!key) return Fail(Wrap("load probe identity", key.error()));
  // Nothing of the key outlives this request, whichever way it ends.
  struct Closer {
    deviceidentity::Key& key;
    ~Closer() { (void)key.Close(); }
  } closer{**key};

  auto signed_request = deviceidentity::SignRequest(request, body, serial, **key, shared::UTCNow());
  if (!signed_request) return Fail(Wrap("sign probe request", signed_request.error()));
  return {};
}

runtime::Task<Result<void>> signProbeRequestOffLoop(netio::HttpRequest& request,
                                                    std::string_view body,
                                                    std::string_view serial) {
  Result<void> signed_ok;
  co_await runtime::RunBlocking([&] { signed_ok = signProbeRequest(request, body, serial); });
  co_return signed_ok;
}

}  // namespace nimbora::engine
