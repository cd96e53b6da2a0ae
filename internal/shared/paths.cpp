#include "internal/shared/paths.h"

#include <filesystem>
#include <system_error>

#include "internal/native/folders.h"
#include "internal/native/native.h"

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;

// Joins the parts, dropping empty ones, so an empty program-data folder gives a relative path.
fs::path Join(std::initializer_list<std::string> parts) {
  fs::path result;
  for (const auto& part : parts) {
    if (!part.empty()) result /= native::PathOf(part);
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
  auto value = native::EnvironmentValue("ProgramData");
  if (!value || value->empty()) return native::MachineDataFolder();
  return *value;
}

std::string DataDirLocation() { return native::TextOf(Join({GetProgramDataDir(), "Nimbora"})); }

std::string GetDataDir() { return native::TextOf(MakeDir(native::PathOf(DataDirLocation()))); }

std::string GetDatabasePath() {
  return native::TextOf(native::PathOf(GetDataDir()) / "NBStore.db");
}

std::string GetLogDir() {
  return native::TextOf(MakeDir(Join({GetProgramDataDir(), "Nimbora", "logs"})));
}

std::string GetLogFilePath() { return native::TextOf(native::PathOf(GetLogDir()) / "agent.log"); }

}  // namespace nimbora::shared
