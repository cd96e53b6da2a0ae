/*
 * Does nothing on POSIX: events and test sinks alike are dropped.
 */
#include "internal/platform/system_log.h"

namespace nimbora::platform {

void WriteSystemLog(const std::string&, SystemEvent, const std::string&) {}

void SetSystemLogSinkForTesting(SystemLogSink) {}

}  // namespace nimbora::platform
