#include "internal/api/status.h"

namespace nimbora::api {

void Server::GetStatus(const Request&, Response& res) const {
  WriteJSON(res, 200, engine::ToJSON(engine_()));
}

}  // namespace nimbora::api
