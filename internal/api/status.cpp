#include "internal/api/server.h"

namespace nimbora::api {

// The engine's status record as it is at this moment; reading it never waits on the store.
void Server::GetStatus(const Request&, Response& res) const {
  WriteJSON(res, 200, engine::ToJSON(engine_()));
}

}  // namespace nimbora::api
