#pragma once

#include <string>
#include <string_view>

namespace nimbora::engine {

class Store;

// Levels of the event log.
inline constexpr std::string_view kLevelError = "error";
inline constexpr std::string_view kLevelWarn = "warn";
inline constexpr std::string_view kLevelInfo = "info";

// Components of the event log.
inline constexpr std::string_view kComponentUpload = "upload";
inline constexpr std::string_view kComponentCallhome = "callhome";
inline constexpr std::string_view kComponentDownload = "download";
inline constexpr std::string_view kComponentDatabase = "database";

// Records one event as a row of agent_logs. The insert is queued behind the statements already
// waiting for the store and the caller goes on at once; it is bound to no context, and if it
// fails the event is dropped without a trace. Events are stored in the order of the calls.
void LogEvent(Store& store, std::string_view level, std::string_view component,
              std::string_view message, std::string_view metadata);

}  // namespace nimbora::engine
