#include "internal/shared/timeutil.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace nimbora::shared {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The clock reading and the offset of a moment, split into calendar fields.
struct Civil {
  int year;
  unsigned month, day;
  std::int64_t hour, minute, second;
  std::int64_t nanos;  // below one second
};

Civil ToCivil(const Instant& t) {
  const SysNanos local = t.time + t.offset;
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd(day);
  const auto tod = local - day;
  const auto secs = std::chrono::duration_cast<seconds>(tod).count();
  return Civil{int(ymd.year()),           unsigned(ymd.month()),
               unsigned(ymd.day()),       secs / 3600,
               (secs % 3600) / 60,        secs % 60,
               (tod % seconds(1)).count()};
}

// Writes `value` as exactly `width` decimal digits, ending just before `end`.
void PutDigits(char* end, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Written digit by digit: the upload formats one time per metric, and a general formatter made
// that half of the cost of encoding a batch.
std::string Format(const Instant& t, char separator, bool z_for_utc) {
  const Civil c = ToCivil(t);
  // Nanosecond time points span the years 1677 to 2262: four digits always.
  // 2026-07-25T12:03:07.123456789+05:30
  char text[35];
  PutDigits(text + 4, static_cast<std::uint64_t>(c.year), 4);
  text[4] = '-';
  PutDigits(text + 7, c.month, 2);
  text[7] = '-';
  PutDigits(text + 10, c.day, 2);
  text[10] = separator;
  PutDigits(text + 13, static_cast<std::uint64_t>(c.hour), 2);
  text[13] = ':';
  PutDigits(text + 16, static_cast<std::uint64_t>(c.minute), 2);
  text[16] = ':';
  PutDigits(text + 19, static_cast<std::uint64_t>(c.second), 2);
  std::size_t size = 19;
  if (c.nanos != 0) {
    text[size] = '.';
    PutDigits(text + size + 10, static_cast<std::uint64_t>(c.nanos), 9);
    size += 10;
    while (text[size - 1] == '0') --size;
  }
  if (z_for_utc && t.offset == seconds(0)) {
    text[size++] = 'Z';
  } else {
    // "+05:30"; seconds of an odd historical offset are dropped.
    const auto total = t.offset.count();
    const auto abs = static_cast<std::uint64_t>(total < 0 ? -total : total);
    text[size] = total < 0 ? '-' : '+';
    PutDigits(text + size + 3, abs / 3600, 2);
    text[size + 3] = ':';
    PutDigits(text + size + 6, (abs % 3600) / 60, 2);
    size += 6;
  }
  return std::string(text, size);
}

// Reads exactly `width` decimal digits at text[pos].
bool Digits(std::string_view text, std::size_t& pos, std::size_t width, std::int64_t& out) {
  if (pos + width > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::time_t ToTimeT(SysNanos t) {
  return static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
}

// The machine's offset from UTC in effect at `t`, from the C library's view of the local zone.
seconds LocalOffsetAt(SysNanos t) {
  const std::time_t secs = ToTimeT(t);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &secs) != 0) return seconds(0);
#else
  if (localtime_r(&secs, &local) == nullptr) return seconds(0);
#endif
  // The local calendar reading taken as if it were UTC, minus the real moment, is the offset.
  const auto day = std::chrono::sys_days{std::chrono::year_month_day{
      std::chrono::year{local.tm_year + 1900}, std::chrono::month{unsigned(local.tm_mon + 1)},
      std::chrono::day{unsigned(local.tm_mday)}}};
  const auto as_utc = day + std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) +
                      seconds(local.tm_sec);
  return seconds(as_utc.time_since_epoch().count() - static_cast<std::int64_t>(secs));
}

// Appends the number with the fraction of v / 10^prec, trailing zeros (and a bare point) dropped.
std::string Scaled(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

Instant UTCNow() {
  return Instant{std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()),
                 seconds(0)};
}

Instant LocalNow() {
  Instant now = UTCNow();
  now.offset = LocalOffsetAt(now.time);
  return now;
}

std::string FormatStoreTime(const Instant& t) { return Format(t, ' ', false); }

std::string FormatRFC3339(const Instant& t) { return Format(t, 'T', true); }

constexpr std::int64_t kFirstStoreYear = 1678;
constexpr std::int64_t kLastStoreYear = 2261;

Result<Instant> ParseStoreTime(std::string_view text) {
  const auto bad = [&] {
    return Fail(fmt::format("parsing time \"{}\": not a stored time", text));
  };
  std::size_t pos = 0;
  std::int64_t year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return bad();
  ++pos;
  if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, second)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count == 9) return bad();
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
      ++count;
    }
    if (count == 0) return bad();
    for (; count < 9; ++count) nanos *= 10;
  }
  seconds offset(0);
  if (pos < text.size()) {
    if (text[pos] == 'Z') {
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      const bool negative = text[pos] == '-';
      ++pos;
      std::int64_t oh, om;
      if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
          oh > 23 || om > 59) {
        return bad();
      }
      offset = seconds((oh * 3600 + om * 60) * (negative ? -1 : 1));
    } else {
      return bad();
    }
  }
  if (pos != text.size()) return bad();

  const std::chrono::year_month_day ymd{std::chrono::year{int(year)},
                                        std::chrono::month{unsigned(month)},
                                        std::chrono::day{unsigned(day)}};
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; a year outside the whole years
  // within that span is damage, and its arithmetic would overflow.
  if (!ymd.ok() || year < kFirstStoreYear || year > kLastStoreYear || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + seconds(second) + nanoseconds(nanos);
  return Instant{SysNanos(local - offset), offset};
}

std::string FormatDuration(nanoseconds d) {
  const bool negative = d.count() < 0;
  // Through unsigned so that the most negative duration keeps its magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = ~u + 1;
  std::string out;
  if (u == 0) {
    out = "0s";
  } else if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = Scaled(u, 3) + "\u00b5s";
  } else if (u < 1000000000ULL) {
    out = Scaled(u, 6) + "ms";
  } else {
    const std::uint64_t whole_seconds = u / 1000000000ULL;
    const std::uint64_t minutes = whole_seconds / 60;
    const std::uint64_t hours = minutes / 60;
    out = Scaled(u % 60000000000ULL, 9) + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace nimbora::shared
