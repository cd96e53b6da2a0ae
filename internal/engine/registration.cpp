#include "internal/engine/registration.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace nimbora::engine {
namespace {

// Constant-initialised, so the state is valid before any other static initialiser could read it.
constinit std::atomic<bool> registered{false};
constinit std::atomic<bool> connected{false};

// A mutex rather than an atomic shared_ptr: the text is read a few times a minute, and a copy
// under a lock is the plainest way to hand out a whole value.
constinit std::mutex serial_mutex;
// Not constinit: clang does not take libstdc++'s empty string as a constant. No static
// initialiser reads the serial number, so a dynamic initialisation of it is as good.
std::string serial_no;

}  // namespace

bool probeIsRegistered() { return registered.load(); }
bool probeIsConnected() { return connected.load(); }
void setProbeIsRegistered(bool value) { registered.store(value); }
void setProbeIsConnected(bool value) { connected.store(value); }

std::string probeSerialNo() {
  std::lock_guard lock(serial_mutex);
  return serial_no;
}

void setProbeSerialNo(std::string value) {
  std::lock_guard lock(serial_mutex);
  serial_no = std::move(value);
}

}  // namespace nimbora::engine
