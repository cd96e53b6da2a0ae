#pragma once

#include <string>

namespace nimbora::shared {

// The folder that holds the agent's own: the environment variable "ProgramData", or the
// machine's data folder (native::MachineDataFolder) when that is unset or empty. Read afresh
// at each call.
std::string GetProgramDataDir();

// Where the data folder is, without creating it.
std::string DataDirLocation();

// Everything the agent writes lives under "<GetProgramDataDir>/Nimbora". Each call reads the
// environment again and creates the missing folders (errors ignored); nothing is cached.
std::string GetDataDir();
std::string GetDatabasePath();
std::string GetLogDir();
std::string GetLogFilePath();

}  // namespace nimbora::shared
