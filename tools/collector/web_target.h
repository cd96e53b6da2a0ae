#pragma once

// A plain-HTTP site on loopback for the agent's HTTP checks in demos and end-to-end tests:
//   /          200 to HEAD and GET
//   /get-only  405 to HEAD, 200 to GET (a server that rejects HEAD)
//   any other  404

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/shared/error.h"

namespace nimbora::collector {

class WebTarget {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;                               // 0: any free port; port() tells which
    std::function<void(std::string_view)> log;  // one line per request; nothing when unset
  };

  // Binds the listening socket, so that connections are queued from the moment this returns.
  [[nodiscard]] static Result<std::unique_ptr<WebTarget>> Create(Options options);
  ~WebTarget();

  int port() const;
  // Serves until Stop; false when the server could not run.
  bool Run();
  // Ends Run from any thread, also before Run has started.
  void Stop();

  struct Impl;

 private:
  explicit WebTarget(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbora::collector
