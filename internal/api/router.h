#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/api/message.h"

namespace nimbora::api {

using Handler = std::function<void(const Request&, Response&)>;

// A request layer. It calls next() to hand the request on to the later layers and the route;
// returning without calling it ends the request with whatever it put into the reply.
using Next = std::function<void()>;
using Layer = std::function<void(const Request&, Response&, const Next& next)>;

// Layers run in the order added, for every request, those without a route included; then the
// route of the exact method and path, or the plain-text 404.
class Router {
 public:
  void Use(Layer layer);
  void GET(std::string path, Handler handler);
  void ServeHTTP(const Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  void Dispatch(const Request& req, Response& res) const;

  std::vector<Layer> layers_;
  std::vector<Route> routes_;
};

// Catches an exception thrown by a later layer or a handler: answers 500 with an empty body if
// nothing was written yet, and reports on standard error. The server keeps serving.
Layer Recovery();

}  // namespace nimbora::api
