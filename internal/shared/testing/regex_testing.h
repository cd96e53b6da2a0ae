#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace nimbora::shared::testing {

// Whether the whole text matches the (ECMAScript) regular expression. GoogleTest's own
// MatchesRegex understands only a small subset of regular expressions on Windows.
MATCHER_P(FullyMatches, pattern, std::string("fully matches ") + pattern) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace nimbora::shared::testing
