/*
 * Parses hex text into opaque colours and answers scheme names from a fixed table. Parsing reports
 * failure as black, the lookup as an empty optional, so a caller can tell an unknown name from a
 * real colour.
 */
#include "internal/console/theme.h"

namespace nimbora::console {
namespace {

// Both characters must be hex digits: "2C" gives 2 * 16 + 12 = 44, while "+1" gives empty because
// a sign is no digit.
std::optional<int> HexByte(char high, char low) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int h = digit(high);
  const int l = digit(low);
  if (h < 0 || l < 0) return std::nullopt;
  return h * 16 + l;
}

}  // namespace

const SchemeEntry kScheme[6] = {
    {"button", {33, 107, 130, 255}},
    {"foregroundOnError", {255, 255, 255, 255}},
    {"foregroundOnPrimary", {255, 255, 255, 255}},
    {"foreground", {240, 240, 240, 255}},
    {"background", {44, 49, 55, 255}},
    {"overlayBackground", {44, 49, 55, 255}},
};

RGBA hexToRGBA(std::string_view text) {
  constexpr RGBA kBlack{0, 0, 0, 255};
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Checked after the "#" is dropped, so "#FFF" counts as three digits and the indexes below stay
  // in range.
  if (text.size() < 6) return kBlack;
  const auto r = HexByte(text[0], text[1]);
  const auto g = HexByte(text[2], text[3]);
  const auto b = HexByte(text[4], text[5]);
  if (!r || !g || !b) return kBlack;
  return {static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g),
          static_cast<std::uint8_t>(*b), 255};
}

std::optional<RGBA> SchemeColor(std::string_view name) {
  for (const auto& [known, color] : kScheme) {
    if (known == name) return color;
  }
  return std::nullopt;
}

}  // namespace nimbora::console
