#pragma once

#include <string>
#include <string_view>

namespace nimbora::shared {

// Letter case of protocol text (header and host names, error texts, keys): ASCII only, whatever
// the locale, so that no byte of UTF-8 text is ever changed.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace nimbora::shared
