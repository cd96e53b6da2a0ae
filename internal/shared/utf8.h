#pragma once

#include <cstddef>
#include <string_view>

namespace nimbora::shared {

// U+FFFD in UTF-8: what stands for bytes that are not valid UTF-8 in texts we send or take in.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The byte sequence at the start of a text.
struct UTF8Sequence {
  std::size_t length = 0;
  bool valid = false;
};

// The sequence at the start of `text` (not empty). An invalid one is the longest start of a
// sequence that could still have become valid (a lead byte and the continuation bytes that fit
// it), or else its first byte: what one U+FFFD stands for. That is the rule the Unicode standard
// recommends and the one the JSON library applies to the replies it writes, so every text the
// agent sends replaces broken bytes alike.
UTF8Sequence NextUTF8Sequence(std::string_view text);

}  // namespace nimbora::shared
