#include "internal/shared/paths.h"

#include <filesystem>
#include <system_error>

#include "internal/platform/folders.h"

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;

// Joins the parts, dropping empty ones, so an empty program-data folder gives a relative path.
fs::path Join(std::initializer_list<std::string> parts) {
  fs::path result;
  for (const auto& part : parts) {
    if (!part.empty()) result /= part;
  }
  return result;
}

// Creates each missing folder of `dir` with mode 0755. A folder that exists keeps its mode: an
// administrator may have closed the one that holds the device key to everybody else.
fs::path MakeDir(fs::path dir) {
  std::error_code ignored;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (fs::create_directory(partial, ignored)) {
      fs::permissions(partial, fs::perms(0755), fs::perm_options::replace, ignored);
    }
  }
  return dir;
}

}  // namespace

std::string GetProgramDataDir() {
  const char* value = std::getenv("ProgramData");
  if (value == nullptr || *value == '\0') return platform::MachineDataFolder();
  return value;
}

std::string GetDataDir() { return MakeDir(Join({GetProgramDataDir(), "Nimbora"})).string(); }

std::string GetDatabasePath() { return (fs::path(GetDataDir()) / "NBStore.db").string(); }

std::string GetLogDir() { return MakeDir(Join({GetProgramDataDir(), "Nimbora", "logs"})).string(); }

std::string GetLogFilePath() { return (fs::path(GetLogDir()) / "agent.log").string(); }

}  // namespace nimbora::shared
