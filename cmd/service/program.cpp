#include "cmd/service/program.h"

#include "internal/shared/log.h"
#include "internal/shared/timeutil.h"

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
  // Told however run ends (once the workers have), so that Stop never waits for a task that is
  // gone.
  struct Ended {
    std::promise<void>& ended;
    ~Ended() { ended.set_value(); }
  } ended{ended_};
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
  co_await engine_.Stopped();
}

Result<void> Program::Stop() {
  NB_LOG("Stopping Nimbora Agent");
  if (cancel_) cancel_();
  auto stopped = server_.Stop();
  // The workers end at their next wait; a round's checks end at once and the metrics of those
  // that had finished are saved. Only then is the store drained and closed, so that nothing
  // queued for it, the last events included, is lost with the process.
  if (cancel_ && ended_.get_future().wait_for(kWorkersStopLimit) != std::future_status::ready) {
    NB_LOG("The workers did not stop within {}", shared::FormatDuration(kWorkersStopLimit));
  }
  engine_.CloseStore(kStoreDrainLimit);
  // Written last, once nothing of the agent runs any more.
  NB_LOG("Nimbora Agent stopped");
  return stopped;
}

}  // namespace nimbora::service
