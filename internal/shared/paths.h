#pragma once

#include <string>

namespace nimbora::shared {

// Everything the agent writes lives under "<ProgramData>/Nimbora". Each call reads the
// environment again and creates the folder (errors ignored); nothing is cached.
std::string GetDataDir();
std::string GetDatabasePath();
std::string GetLogDir();
std::string GetLogFilePath();

}  // namespace nimbora::shared
