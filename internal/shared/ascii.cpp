/*
 * Converts or compares text byte by byte through two range-checked helpers, so bytes outside the
 * ASCII letters pass unchanged and results keep the input's length.
 */
#include "internal/shared/ascii.h"

#include <algorithm>

namespace nimbora::shared {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), Upper);
  return out;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Passing both ends makes unequal lengths compare false, so "ab" never matches "abc" and neither
  // view is read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace nimbora::shared
