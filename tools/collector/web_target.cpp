/*
 * Serves fixed plain-text answers from a socket that is bound before the accept loop starts.
 * Create installs the routes and binds, then Run blocks in the loop until Stop ends it from
 * another thread. Two flags under run_mutex settle whether the loop may start, and an atomic one
 * tells a waiting Stop that it has ended.
 */
#include "tools/collector/web_target.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace nimbora::collector {

struct WebTarget::Impl {
  Options options;
  httplib::Server server;
  int port = 0;
  std::mutex run_mutex;
  bool stop_requested = false;
  bool run_started = false;
  std::atomic<bool> run_finished{false};

  void Install() {
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    // The server library answers HEAD from the GET routes, without the body.
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("nimbora web target\n", "text/plain");
    });
    server.Get("/get-only", [](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") {
        res.status = 405;
        res.set_header("Allow", "GET");
        return;
      }
      res.set_content("GET only\n", "text/plain");
    });
    // The captured pointer outlives the move into WebTarget: only the unique_ptr moves, while the
    // Impl stays at its heap address.
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (options.log)
        options.log(fmt::format("web {} {} -> {}", req.method, req.path, res.status));
    });
  }
};

WebTarget::WebTarget(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebTarget::~WebTarget() { Stop(); }

Result<std::unique_ptr<WebTarget>> WebTarget::Create(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->Install();
  const std::string& host = impl->options.host;
  if (impl->options.port == 0) {
    impl->port = impl->server.bind_to_any_port(host);
    if (impl->port <= 0) return Fail(fmt::format("listen on {}: no free port", host));
  } else {
    if (!impl->server.bind_to_port(host, impl->options.port)) {
      return Fail(fmt::format("listen for the web target on {}:{}: address unavailable or in use",
                              host, impl->options.port));
    }
    impl->port = impl->options.port;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WebTarget>(new WebTarget(std::move(impl)));
}

int WebTarget::port() const { return impl_->port; }

bool WebTarget::Run() {
  {
    std::lock_guard lock(impl_->run_mutex);
    // A Stop that came first counts as a normal end, hence true without serving.
    if (impl_->stop_requested) return true;
    impl_->run_started = true;
  }
  const bool ok = impl_->server.listen_after_bind();
  // Set after a failed listen too, or Stop could wait forever for a server that never runs.
  impl_->run_finished = true;
  return ok;
}

void WebTarget::Stop() {
  {
    std::lock_guard lock(impl_->run_mutex);
    impl_->stop_requested = true;
    // Without a Run there is no loop to wait for, and the flag just set makes a later Run return
    // at once.
    if (!impl_->run_started) return;
  }
  // Run may not yet have entered the accept loop, where stop takes effect.
  while (!impl_->run_finished && !impl_->server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

}  // namespace nimbora::collector
