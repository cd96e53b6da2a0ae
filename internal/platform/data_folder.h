#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/shared/error.h"

namespace nimbora::platform {

// Makes sure that the agent's data folder can be trusted before anything in it is opened, and
// creates it when it is missing. On Windows the folder holds the device's identity and the
// targets that a SYSTEM service acts on, so it must be closed to ordinary users: it is created
// with an access list of its own (SYSTEM and the administrators, nobody else), an open one is
// closed, and one that somebody else owns, or that holds anybody else's files or links, is
// refused, since what is in it may have been planted. On Linux the folder under /var/lib is
// root's already and nothing is checked. Returns the line to log when the folder was changed.
[[nodiscard]] Result<std::optional<std::string>> GuardDataFolder(const std::string& dir);

// What GuardDataFolder finds, as account identifiers in their "S-1-5-18" form.
struct FolderEntry {
  std::string path;
  std::string owner;
  bool link = false;  // a junction or symbolic link, which would lead the service elsewhere
};

struct DataFolderFacts {
  bool administrator = false;  // the process holds an administrator's rights
  std::string self;            // the account the process runs as
  bool exists = false;
  bool link = false;
  std::string owner;
  bool closed = false;               // only SYSTEM and the administrators are let in
  std::vector<FolderEntry> entries;  // everything inside, at any depth; read only when open
};

enum class DataFolderAction { kUse, kCreate, kClose };

// The decision, apart from the system calls that gather the facts and carry it out. Fails with
// the reason when the folder must not be used.
[[nodiscard]] Result<DataFolderAction> JudgeDataFolder(const std::string& dir,
                                                       const DataFolderFacts& facts);

}  // namespace nimbora::platform
