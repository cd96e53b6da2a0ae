#pragma once

#include <cstddef>
#include <string_view>

namespace nimbora::shared {

// U+FFFD in UTF-8: what every byte that is not part of valid UTF-8 becomes in texts we send or
// take in.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one (a stray
// continuation byte, a cut-off or overlong sequence, a surrogate, or beyond U+10FFFF).
std::size_t ValidUTF8Length(std::string_view text);

}  // namespace nimbora::shared
