#include "internal/shared/ids.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "internal/native/native.h"

namespace nimbora::shared {
namespace {

// Bytes from the cryptographic random source, drawn a page at a time: a draw of sixteen costs as
// much as one of thousands, and the store takes an identifier for every row it saves. A pool
// filled before a fork is never drawn from again in the child, so no two processes hand out the
// same bytes.
class RandomPool {
 public:
  void Take(unsigned char* out, std::size_t size) {
    const unsigned long generation = native::ForkGeneration();
    if (generation != generation_ || bytes_.size() - next_ < size) {
      if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
        std::fputs("fatal: the cryptographic random source failed\n", stderr);
        std::abort();
      }
      generation_ = generation;
      next_ = 0;
    }
    std::memcpy(out, bytes_.data() + next_, size);
    next_ += size;
  }

 private:
  std::array<unsigned char, 4096> bytes_{};
  std::size_t next_ = sizeof(bytes_);  // empty until first drawn from
  unsigned long generation_ = 0;
};

}  // namespace

std::string GetUUID() {
  thread_local RandomPool pool;
  std::array<unsigned char, 16> bytes{};
  pool.Take(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string GetCode(std::size_t length) {
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  // uniform_int_distribution rejects out-of-range draws instead of reducing modulo 46.
  std::uniform_int_distribution<std::size_t> pick(0, kCodeAlphabet.size() - 1);
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out.push_back(kCodeAlphabet[pick(generator)]);
  return out;
}

}  // namespace nimbora::shared
