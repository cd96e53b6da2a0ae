#include "internal/platform/data_folder.h"

#include <fmt/format.h>

namespace nimbora::platform {
namespace {

// The account this process runs as is an administrator's (nothing runs here without one), and
// what it made itself is as trustworthy as what it is about to make.
bool Trusted(const std::string& owner, const DataFolderFacts& facts) {
  return owner == "S-1-5-18" /* SYSTEM */ || owner == "S-1-5-32-544" /* Administrators */ ||
         owner == facts.self;
}

}  // namespace

Result<DataFolderAction> JudgeDataFolder(const std::string& dir, const DataFolderFacts& facts) {
  // A folder made by an ordinary user would be theirs, open to them whatever its list says.
  if (!facts.administrator) {
    return Fail(
        fmt::format("the data folder {} is kept for SYSTEM and the administrators: run "
                    "from an administrator's console",
                    dir));
  }
  if (!facts.exists) return DataFolderAction::kCreate;
  constexpr std::string_view kRemedy = "remove it and start again";
  if (facts.link) {
    return Fail(
        fmt::format("the data folder {} is a link to another folder, which the agent "
                    "does not follow: {}",
                    dir, kRemedy));
  }
  if (!Trusted(facts.owner, facts)) {
    return Fail(
        fmt::format("the data folder {} belongs to {}, not to SYSTEM or the "
                    "administrators, and what it holds may have been put there: {}",
                    dir, facts.owner, kRemedy));
  }
  // Nobody but the administrators could have put anything into a closed folder.
  if (facts.closed) return DataFolderAction::kUse;
  for (const auto& entry : facts.entries) {
    if (entry.link) {
      return Fail(
          fmt::format("{} in the data folder is a link, which the agent does not "
                      "follow: {}",
                      entry.path, kRemedy));
    }
    if (!Trusted(entry.owner, facts)) {
      return Fail(
          fmt::format("{} in the data folder belongs to {}, not to SYSTEM or the "
                      "administrators, and may have been put there: {}",
                      entry.path, entry.owner, kRemedy));
    }
  }
  return DataFolderAction::kClose;
}

}  // namespace nimbora::platform
