/*
 * Passes a request through a chain of layers and then to the handler registered for its method and
 * path. Each layer receives a next() that runs the rest of the chain inside its own call, so it
 * can act before and after it, skip it, or, as Recovery does, catch what it throws.
 */
#include "internal/api/router.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace nimbora::api {

void Router::Use(Layer layer) { layers_.push_back(std::move(layer)); }

void Router::GET(std::string path, Handler handler) {
  routes_.push_back(Route{"GET", std::move(path), std::move(handler)});
}

void Router::ServeHTTP(const Request& req, Response& res) const {
  // next() of layer i runs layer i+1; past the last layer it dispatches to the route.
  std::function<void(std::size_t)> run = [&](std::size_t i) {
    // With two layers, run(0) and run(1) call them and run(2) dispatches.
    if (i == layers_.size()) {
      Dispatch(req, res);
      return;
    }
    // next refers to run, a local of ServeHTTP, so a layer must not keep it beyond the call.
    const Next next = [&run, i] { run(i + 1); };
    layers_[i](req, res, next);
  };
  run(0);
}

void Router::Dispatch(const Request& req, Response& res) const {
  // The first match in order of registration wins; a HEAD request does not match a GET route.
  for (const auto& route : routes_) {
    if (route.method == req.method && route.path == req.path) {
      route.handler(req, res);
      return;
    }
  }
  WriteText(res, 404, "text/plain", "404 page not found");
}

Layer Recovery() {
  return [](const Request& req, Response& res, const Next& next) {
    std::string what;
    try {
      next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // Standard error, not the text log: a crash report is for whoever runs the process.
    const auto now =
        fmt::localtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    std::fputs(fmt::format("[Recovery] {:%Y/%m/%d - %H:%M:%S} panic recovered: {} {}: {}\n", now,
                           req.method, req.path, what)
                   .c_str(),
               stderr);
    std::fflush(stderr);
    // A handler may have filled in part of a reply before throwing, so the body is cleared;
    // headers already set stay.
    if (!res.written) {
      res.status = 500;
      res.body.clear();
      res.written = true;
    }
  };
}

}  // namespace nimbora::api
