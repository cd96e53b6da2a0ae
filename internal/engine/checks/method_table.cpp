#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/engine/checks/checks.h"

namespace nimbora::engine {
namespace {

// The request method of every HTTP target that rejected HEAD, for the life of the process.
// Entries are never removed: a target that comes back keeps what was learnt about it.
struct MethodTable {
  std::shared_mutex mutex;
  std::map<std::string, HTTPMethod, std::less<>> methods;
};

MethodTable& Table() {
  static MethodTable table;
  return table;
}

}  // namespace

HTTPMethod GetMethod(std::string_view target_id) {
  MethodTable& table = Table();
  std::shared_lock lock(table.mutex);
  const auto it = table.methods.find(target_id);
  return it == table.methods.end() ? HTTPMethod("HEAD") : it->second;
}

void SetMethod(std::string_view target_id, const HTTPMethod& method) {
  MethodTable& table = Table();
  std::unique_lock lock(table.mutex);
  table.methods.insert_or_assign(std::string(target_id), method);
}

}  // namespace nimbora::engine
