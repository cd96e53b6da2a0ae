#include "cmd/service/program.h"

#include "internal/shared/log.h"

namespace nimbora::service {

Program::~Program() {
  // The process normally ends without destroying the program; a test that does waits for the
  // API thread, which has returned once Stop ran.
  if (api_thread_.joinable()) api_thread_.join();
}

Result<void> Program::Start() {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  runtime::Spawn(loop_.executor(), run(), "run");
  return {};
}

runtime::Task<void> Program::run() {
  const runtime::Context ctx = *ctx_;
  (void)co_await engine_.Start(ctx);
  // The API server blocks while it serves, so it gets a thread of its own.
  api_thread_ = std::thread([this] {
    auto served = server_.Start();
    if (!served && served.error().message() != "http: Server closed") {
      NB_LOG("API startup error: {}", served.error().message());
    }
  });
  co_await runtime::SleepFor(ctx, runtime::Clock::duration::max());
  NB_LOG("Nimbora Agent stopped");
}

Result<void> Program::Stop() {
  NB_LOG("Stopping Nimbora Agent");
  if (cancel_) cancel_();
  return server_.Stop();
}

}  // namespace nimbora::service
