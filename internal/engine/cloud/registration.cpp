#include "internal/engine/cloud/registration.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace nimbora::engine {
namespace {

// Constant-initialised, so the state is valid before any other static initialiser could read it.
constinit std::atomic<bool> registered{false};
constinit std::atomic<bool> connected{false};

// A mutex rather than an atomic shared_ptr: the text is read a few times a minute, and a copy
// under a lock is the plainest way to hand out a whole value. Made on first use, so it is valid
// whenever it is asked for: not every platform's std::mutex can be constant-initialised.
struct SerialNo {
  std::mutex mutex;
  std::string value;
};
SerialNo& serialNo() {
  static SerialNo serial;
  return serial;
}

}  // namespace

bool probeIsRegistered() { return registered.load(); }
bool probeIsConnected() { return connected.load(); }
void setProbeIsRegistered(bool value) { registered.store(value); }
void setProbeIsConnected(bool value) { connected.store(value); }

std::string probeSerialNo() {
  SerialNo& serial = serialNo();
  std::lock_guard lock(serial.mutex);
  return serial.value;
}

void setProbeSerialNo(std::string value) {
  SerialNo& serial = serialNo();
  std::lock_guard lock(serial.mutex);
  serial.value = std::move(value);
}

}  // namespace nimbora::engine
