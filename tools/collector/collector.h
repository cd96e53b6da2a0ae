#pragma once

// The development collector: an HTTPS server on loopback that registers probes, hands out their
// targets and stores their metrics, and refuses every request whose signature does not hold.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::collector {

struct CollectorOptions {
  std::string host = "127.0.0.1";
  int port = 8443;  // 0: any free port; port() tells which
  std::string state_dir = "collector-state";
  std::string targets_file;  // served as is on each targets request; "[]" when empty
  bool require_approval = false;
  std::vector<std::string> approved;  // serial numbers approved from the start
  int callhome_status = 0;            // when not 0, every verified call home is answered so
  int targets_status = 0;             // when not 0, every verified targets request is answered so
  int metrics_fail_every = 0;         // when N > 0, every Nth well-formed metrics batch gets 500
  bool show_metrics = false;          // one readable line per metric of each accepted batch
  // One line per request and event; standard output when unset.
  std::function<void(std::string_view)> log;
};

class Collector {
 public:
  // Prepares the state folder, the certificates and the database, and binds the listening
  // socket, so that connections are queued from the moment this returns.
  [[nodiscard]] static Result<std::unique_ptr<Collector>> Create(CollectorOptions options);
  ~Collector();

  int port() const;
  const std::string& ca_cert_path() const;
  // The approvals file: one serial number per line, read again on every call home.
  std::string approvals_path() const;

  // Serves until Stop; false when the server could not run.
  bool Run();
  // Ends Run from any thread, also before Run has started.
  void Stop();

  struct Impl;

 private:
  explicit Collector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbora::collector
