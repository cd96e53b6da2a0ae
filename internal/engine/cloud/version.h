#pragma once

#include <string_view>

namespace nimbora::engine {

// The agent's version text: sent in the call home and reported by the local status API.
inline constexpr std::string_view kAgentVersion = "26.0725";

}  // namespace nimbora::engine
