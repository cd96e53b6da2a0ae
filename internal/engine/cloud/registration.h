#pragma once

#include <string>

namespace nimbora::engine {

// Where the agent stands with the collector, process-wide. Written only by the call home; read by
// the check round, the target download and the status API. Every read and write is indivisible
// on its own; nothing ties two of them together, so a reader may see the flags from different
// calls home.

bool probeIsRegistered();
bool probeIsConnected();
void setProbeIsRegistered(bool registered);
void setProbeIsConnected(bool connected);

// Empty until the probe row has been read; the row's serial number never changes afterwards.
std::string probeSerialNo();
void setProbeSerialNo(std::string serial_no);

}  // namespace nimbora::engine
