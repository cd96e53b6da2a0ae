/*
 * Packs an event into an owned record and posts its insert to the store without waiting.
 */
#include "internal/engine/store/eventlog.h"

#include "internal/engine/store/store.h"
#include "internal/engine/store/store_records.h"
#include "internal/shared/timeutil.h"

namespace nimbora::engine {

void LogEvent(Store& store, std::string_view level, std::string_view component,
              std::string_view message, std::string_view metadata) {
  // The views are copied because the job may run after the caller's text is gone. The time is that
  // of the call, not of the insert.
  AgentLog event{std::string(),        std::string(level),    std::string(component),
                 std::string(message), std::string(metadata), shared::UTCNow()};
  store.Post([event = std::move(event)](Db& db) mutable { (void)InsertAgentLog(db, event); });
}

}  // namespace nimbora::engine
