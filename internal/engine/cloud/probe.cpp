/*
 * Reports this agent to the collector and keeps its registration state up to date. Read takes the
 * stored probe row and lays current facts over it; CallHome stamps, serialises, signs and posts
 * the result, and the answer's status decides the connected and registered flags and what is
 * saved. loadProbeSettings fills the serial number and registered flag from the store without
 * contacting the collector. Those flags are set through functions shared with the rest of the
 * agent, and errors end up there and in the logs rather than with the caller.
 */
#include "internal/engine/cloud/probe.h"

#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/engine/cloud/collector.h"
#include "internal/engine/cloud/registration.h"
#include "internal/engine/cloud/request_auth.h"
#include "internal/engine/cloud/uptime.h"
#include "internal/engine/cloud/version.h"
#include "internal/engine/store/eventlog.h"
#include "internal/engine/store/store_records.h"
#include "internal/platform/hostfacts.h"
#include "internal/shared/log.h"
#include "internal/shared/timezone.h"

namespace nimbora::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallHomeClientLimit = 15s;
constexpr auto kSettingsLoadLimit = 10s;

// Host facts read files under /proc: never on the event loop.
runtime::Task<Result<platform::HostFacts>> GatherHostFactsOffLoop(HostFactsSource host_facts) {
  std::optional<Result<platform::HostFacts>> facts;
  // The lambda writes into this coroutine's frame by reference, which holds because the await
  // doesn't resume until the call has finished. The optional is therefore filled when it is read
  // below.
  co_await runtime::RunBlocking([&] { facts = host_facts(); });
  co_return std::move(*facts);
}

// Writes the row's stored columns back; a row that vanished is inserted again as it was.
Result<void> SaveProbeRow(Db& conn, const Probe& probe) {
  auto updated = UpdateProbe(conn, probe);
  if (!updated) return Fail(updated.error());
  // The update yields the number of rows changed; 0 means that the row is gone.
  if (*updated > 0) return {};
  return InsertProbeAsIs(conn, probe);
}

}  // namespace

// Gives the IPv4 address used for outgoing traffic, or an empty string when a step fails, for
// instance when there is no route.
std::string GetSystemIP() {
  // Needed to construct the socket but not run, as the calls below are synchronous.
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  std::error_code ec;
  // Connecting a datagram socket sends nothing; it only makes the kernel pick the source
  // address of the route towards that destination.
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return {};
  socket.connect({asio::ip::make_address("8.8.8.8"), 53}, ec);
  if (ec) return {};
  auto local = socket.local_endpoint(ec);
  if (ec) return {};
  return local.address().to_string();
}

// The ordered type keeps the keys in the order of these assignments, so moving a line changes the
// body.
std::string ProbeJSON(const Probe& probe) {
  nlohmann::ordered_json body;
  body["ID"] = probe.ID;
  body["serialNo"] = probe.SerialNo;
  body["isRegistered"] = probe.IsRegistered;
  body["privateIP"] = probe.PrivateIP;
  body["architecture"] = probe.Architecture;
  body["os"] = probe.OS;
  body["uptime"] = probe.Uptime;
  body["hostname"] = probe.Hostname;
  body["version"] = probe.Version;
  body["timezone"] = probe.Timezone;
  body["sentAt"] = shared::FormatRFC3339(probe.SentAt);
  body["CreatedAt"] = shared::FormatRFC3339(probe.CreatedAt);
  // The host name is the machine's own bytes and need not be UTF-8; a refused encoding would
  // keep the probe from ever registering, so invalid bytes become U+FFFD.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Changes just the copy in memory: nothing gathered here is stored unless CallHome saves it later.
runtime::Task<Result<Probe>> Read(const runtime::Context& ctx, std::shared_ptr<Store> db,
                                  HostFactsSource host_facts) {
  StoreJob<Probe> row_job = [](Db& conn) { return ReadOrCreateProbe(conn); };
  auto row = co_await db->Run<Probe>(ctx, std::move(row_job));
  if (!row) co_return row;
  Probe probe = std::move(*row);
  probe.Version = kAgentVersion;
  // Overwrites the stored address even when the lookup came back empty.
  probe.PrivateIP = GetSystemIP();
  // If the facts can't be gathered, these four fields keep their stored values, uptime included,
  // and the read still succeeds.
  if (auto facts = co_await GatherHostFactsOffLoop(host_facts)) {
    probe.OS = facts->os;
    probe.Architecture = facts->architecture;
    probe.Hostname = facts->hostname;
    probe.Uptime = getAgentUptime();
  }
  probe.Timezone = shared::GetTimezoneString();
  co_return probe;
}

// Each path that reaches an end sets the connected flag, which is how the outcome gets out, as the
// task returns nothing. There is no retry inside.
runtime::Task<void> CallHome(const runtime::Context& ctx, std::shared_ptr<Store> db,
                             const CollectorSettings& collector, HostFactsSource host_facts) {
  auto probe = co_await Read(ctx, db, host_facts);
  if (!probe) {
    setProbeIsConnected(false);
    co_return;
  }
  setProbeSerialNo(probe->SerialNo);
  // Has to come before ProbeJSON, since the time is part of the body that gets signed and sent.
  probe->SentAt = shared::UTCNow();
  const std::string body = ProbeJSON(*probe);

  auto request = NewCollectorRequest(collector, "POST", "/v1/agent/callhome");
  if (!request) {
    LogEvent(*db, kLevelError, kComponentCallhome, "Error creating request",
             request.error().message());
    setProbeIsConnected(false);
    co_return;
  }
  request->body = body;
  request->SetHeader("Content-Type", "application/json");
  request->SetHeader("SerialNo", probe->SerialNo);
  // Signing is given the same string that was put in the body; changing either one afterwards
  // would make them differ.
  if (auto signed_ok = co_await signProbeRequestOffLoop(*request, body, probe->SerialNo);
      !signed_ok) {
    LogEvent(*db, kLevelError, kComponentCallhome, "Failed to sign call home request",
             signed_ok.error().message());
    setProbeIsConnected(false);
    co_return;
  }

  auto response = co_await SendToCollector(ctx, collector, *request, kCallHomeClientLimit, false);
  if (!response) {
    LogEvent(*db, kLevelError, kComponentCallhome, "Call home failed. Will try again in next cycle",
             response.error().message());
    NB_LOG("Call home failed. Will try again in next cycle.");
    NB_LOG("Call home error: {}", response.error().message());
    setProbeIsConnected(false);
    co_return;
  }

  // 200 and 401 are the answers that settle registration. Any other status, say 503, clears only
  // the connected flag and leaves the registered flag and the stored row as they were.
  if (response->status == 200 || response->status == 401) {
    const bool registered = response->status == 200;
    setProbeIsConnected(registered);
    setProbeIsRegistered(registered);
    probe->IsRegistered = registered;
    // The job owns a copy of the row and so doesn't depend on this frame. The save also stores the
    // facts gathered by Read.
    StoreJob<void> save = [row = *probe](Db& conn) { return SaveProbeRow(conn, row); };
    auto saved = co_await db->Run<void>(ctx, std::move(save));
    // A failed save is only logged: the flags set above already hold the new state, while the
    // store keeps the old one.
    if (!saved) {
      LogEvent(*db, kLevelError, kComponentCallhome, "Failed saving probe registration status",
               saved.error().message());
    }
  } else {
    setProbeIsConnected(false);
    NB_LOG("Call home failed. Will try again in next cycle.");
  }
}

// On failure or after 10 s it returns quietly and leaves the flags untouched. The connected flag
// isn't set here, because a stored row says nothing about the connection.
runtime::Task<void> loadProbeSettings(const runtime::Context& ctx, std::shared_ptr<Store> db) {
  auto [load_ctx, cancel] = runtime::WithTimeout(ctx, kSettingsLoadLimit);
  auto probe = co_await Read(load_ctx, db);
  cancel();
  if (!probe) co_return;
  setProbeSerialNo(probe->SerialNo);
  setProbeIsRegistered(probe->IsRegistered);
}

}  // namespace nimbora::engine
