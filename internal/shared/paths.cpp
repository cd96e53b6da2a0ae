#include "internal/shared/paths.h"

#include <filesystem>
#include <system_error>

#include "internal/platform/folders.h"

namespace nimbora::shared {
namespace {

namespace fs = std::filesystem;

// Joins the parts, dropping empty ones, so an unset ProgramData gives a relative path.
fs::path Join(std::initializer_list<std::string> parts) {
  fs::path result;
  for (const auto& part : parts) {
    if (!part.empty()) result /= part;
  }
  return result;
}

std::string ProgramData() { return platform::ProgramDataFolder(); }

fs::path MakeDir(fs::path dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ignored);
  return dir;
}

}  // namespace

std::string GetDataDir() { return MakeDir(Join({ProgramData(), "Nimbora"})).string(); }

std::string GetDatabasePath() { return (fs::path(GetDataDir()) / "NBStore.db").string(); }

std::string GetLogDir() { return MakeDir(Join({ProgramData(), "Nimbora", "logs"})).string(); }

std::string GetLogFilePath() { return (fs::path(GetLogDir()) / "agent.log").string(); }

}  // namespace nimbora::shared
