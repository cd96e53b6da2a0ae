#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbora::shared {

// The 46 characters a serial number is drawn from: no 0, 1, I, O or Z, so a person reading it
// aloud or typing it cannot confuse two characters.
inline constexpr std::string_view kCodeAlphabet = "A2B3C4D5E6F7G8H9J2K3L4M5N6P7Q8R9S2T3U4V5W6X7Y8";

// A random version-4 UUID in lower-case text (8-4-4-4-12). The bits come from the system's
// cryptographic random source; if that source fails the process aborts, since handing out a
// predictable or repeated row identifier would be worse than stopping.
std::string GetUUID();

// `length` characters drawn uniformly from kCodeAlphabet. Not a secret: a clock-seeded generator
// is enough for an identifier shown to people.
std::string GetCode(std::size_t length);

}  // namespace nimbora::shared
