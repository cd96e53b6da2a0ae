/*
 * Turns the JSON text of a metrics batch into checked ReceivedMetric records, or into a message
 * that says what is wrong. DecodeMetricsBatch first tries BatchReader, which builds no JSON tree,
 * and falls back to a full parse followed by CheckMetric and CheckShape. The direct reader gives
 * no reasons, so each refusal is worded by the general way. What the direct reader accepts, the
 * general way must accept with equal values, so a change to keys, number kinds or time form has to
 * reach both.
 */
#include "tools/collector/body_check.h"

#include <fmt/format.h>

#include <charconv>

namespace nimbora::collector {
namespace {

// The length is checked first, so a range that runs past the end is false and not a bad read.
bool IsDigits(std::string_view text, std::size_t from, std::size_t count) {
  if (text.size() < from + count) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The keys stand in the order that BatchReader::Metric reads them; a key added or moved here must
// change there too.
std::optional<std::string> CheckMetric(const Json& metric) {
  auto problem = CheckShape(metric, {{"ID", Kind::kString},
                                     {"targetID", Kind::kString},
                                     {"host", Kind::kString},
                                     {"status", Kind::kInteger},
                                     {"rtt", Kind::kNumber},
                                     {"errorMsg", Kind::kString},
                                     {"errorCode", Kind::kString},
                                     {"targetType", Kind::kString},
                                     {"location", Kind::kString},
                                     {"timestamp", Kind::kTime}});
  // The ID is looked at only after the shape has passed, because the lookup needs the key to exist
  // and to be a string.
  if (!problem && metric["ID"].get_ref<const std::string&>().empty()) problem = "empty \"ID\"";
  return problem;
}

ReceivedMetric::Number NumberOf(const Json& value) {
  // The variant remembers the kind: 5 is kept as an integer and 5.0 as a double, and the two do
  // not compare equal. An unsigned 18446744073709551615 becomes -1.
  if (value.is_number_float()) return value.get<double>();
  // Beyond the signed range the value wraps, as SQLite's 64-bit integer would have it.
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  // Negative integers arrive here, since the parser stores the others as unsigned.
  return value.get<std::int64_t>();
}

// A one-pass reader of the agent's batch form. It decodes only what the agent writes (ASCII
// text, the short escapes, integers that fit, plain numbers) and answers false on anything
// else; the general decoder then has the last word, so this reader never needs to be complete,
// only never more lenient than JSON.
class BatchReader {
 public:
  explicit BatchReader(std::string_view text) : text_(text) {}

  // On false, `out` may hold a half-read metric, so the caller must drop it. The number of metrics
  // is not limited here.
  bool Batch(std::vector<ReceivedMetric>& out) {
    if (!Eat('[')) return false;
    if (Eat(']')) return AtEnd();
    // Each comma demands another metric, so a trailing comma fails at the missing '{'.
    do {
      if (!Metric(out.emplace_back())) return false;
    } while (Eat(','));
    return Eat(']') && AtEnd();
  }

 private:
  // These four are the white space JSON allows; isspace would also take vertical tab and form
  // feed.
  void Space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // Leading space is skipped even when the character does not match, so this fits between tokens
  // and not inside a string or number.
  bool Eat(char c) {
    Space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool AtEnd() {
    Space();
    return pos_ == text_.size();
  }

  bool Metric(ReceivedMetric& m) {
    if (!Eat('{')) return false;
    // The chain runs left to right and stops at the first mismatch, which fixes the key order.
    // Fields read before that stay filled in `m`.
    const bool read = Key("ID") && String(m.id) && !m.id.empty() && Next() && Key("targetID") &&
                      String(m.target_id) && Next() && Key("host") && String(m.host) && Next() &&
                      Key("status") && Integer(m.status) && Next() && Key("rtt") && Number(m.rtt) &&
                      Next() && Key("errorMsg") && String(m.error_msg) && Next() &&
                      Key("errorCode") && String(m.error_code) && Next() && Key("targetType") &&
                      String(m.target_type) && Next() && Key("location") && String(m.location) &&
                      Next() && Key("timestamp") && String(m.timestamp) && IsWireTime(m.timestamp);
    // An eleventh key fails here, as a comma stands where the brace must be.
    return read && Eat('}');
  }

  bool Next() { return Eat(','); }

  // A key written without escapes, equal to `name`, and its colon.
  bool Key(std::string_view name) {
    if (!Eat('"')) return false;
    if (text_.compare(pos_, name.size(), name) != 0) return false;
    pos_ += name.size();
    // The closing quote must follow directly, or "hostname" would pass for "host".
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    return Eat(':');
  }

  bool String(std::string& out) {
    if (!Eat('"')) return false;
    out.clear();
    // `run` marks the start of plain characters not yet copied, so they are appended in stretches.
    // For a\nb, "a" is appended, then the line feed, and the run starts again at b.
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out.append(text_, run, pos_ - run);
        ++pos_;
        return true;
      }
      // Control characters are not JSON; other bytes above ASCII and \u escapes are left to
      // the general decoder, which checks their encoding.
      if (c < 0x20 || c >= 0x80) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_, run, pos_ - run);
      // A text that ends in a backslash stops here, before the next character is read.
      if (++pos_ >= text_.size()) return false;
      // The short escapes and what each stands for, position by position.
      static constexpr std::string_view kEscaped = "\"\\/bfnrt";
      static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      const auto which = kEscaped.find(text_[pos_]);
      if (which == std::string_view::npos) return false;
      out.push_back(kMeant[which]);
      run = ++pos_;
    }
    // The text ended before the closing quote.
    return false;
  }

  // The extent of a JSON number at the cursor: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool NumberToken(std::size_t& begin, std::size_t& end, bool& integral) {
    Space();
    begin = pos_;
    std::size_t i = pos_;
    const auto digit = [&](std::size_t at) {
      return at < text_.size() && text_[at] >= '0' && text_[at] <= '9';
    };
    if (i < text_.size() && text_[i] == '-') ++i;
    if (!digit(i)) return false;
    // A leading zero stands alone: for 012 the token is "0", and the caller then fails on the "1"
    // where it needs a comma.
    if (text_[i] == '0') {
      ++i;
    } else {
      while (digit(i)) ++i;
    }
    integral = true;
    if (i < text_.size() && text_[i] == '.') {
      integral = false;
      if (!digit(++i)) return false;
      while (digit(i)) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      // An exponent makes the number a double even when its value is whole, so 1e3 is not an
      // integer, just as in the general parse.
      integral = false;
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (!digit(i)) return false;
      while (digit(i)) ++i;
    }
    end = i;
    return true;
  }

  bool Integer(ReceivedMetric::Number& out) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool integral = false;
    if (!NumberToken(begin, end, integral) || !integral) return false;
    std::int64_t value = 0;
    // 9223372036854775808 is one too large for the signed type and fails here; the general way
    // then takes it and wraps it.
    const auto [ptr, ec] = std::from_chars(text_.data() + begin, text_.data() + end, value);
    if (ec != std::errc() || ptr != text_.data() + end) return false;  // out of range
    out = value;
    pos_ = end;
    return true;
  }

  bool Number(ReceivedMetric::Number& out) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool integral = false;
    if (!NumberToken(begin, end, integral)) return false;
    // Whole numbers stay integers, so `rtt` gets the same variant kind as from NumberOf.
    if (integral) return Integer(out);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text_.data() + begin, text_.data() + end, value);
    if (ec != std::errc() || ptr != text_.data() + end) return false;
    out = value;
    pos_ = end;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool IsWireTime(std::string_view text) {
  // 2026-07-25T12:03:07, then an optional fraction, then the zone.
  if (text.size() < 20 || !IsDigits(text, 0, 4) || text[4] != '-' || !IsDigits(text, 5, 2) ||
      text[7] != '-' || !IsDigits(text, 8, 2) || text[10] != 'T' || !IsDigits(text, 11, 2) ||
      text[13] != ':' || !IsDigits(text, 14, 2) || text[16] != ':' || !IsDigits(text, 17, 2)) {
    return false;
  }
  // The length check above makes index 19 valid; the shortest time is 19 characters and a "Z".
  std::size_t i = 19;
  if (text[i] == '.') {
    const std::size_t first = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    const std::size_t digits = i - first;
    // A fraction is written one way only: ".5" passes, while ".50", ".0" and a bare "." do not.
    if (digits == 0 || digits > 9 || text[i - 1] == '0') return false;
  }
  const std::string_view zone = text.substr(i);
  if (zone == "Z") return true;
  // The length is tested before the single positions, so an empty or short zone is never indexed.
  // "+02:00" passes, "+0200" does not.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && IsDigits(zone, 1, 2) &&
         zone[3] == ':' && IsDigits(zone, 4, 2);
}

// Walks the fields and the object's keys side by side and stops at the first difference. This
// works because ordered_json keeps the keys in the order of the text.
std::optional<std::string> CheckShape(const Json& value, std::initializer_list<Field> fields) {
  if (!value.is_object()) return std::string("not a JSON object");
  auto it = value.begin();
  for (const Field& f : fields) {
    if (it == value.end()) return fmt::format("key \"{}\" missing", f.name);
    // A key left out in the middle shows up here: without "host", the message says that "status"
    // stands where "host" was expected.
    if (it.key() != f.name) {
      return fmt::format("key \"{}\" where \"{}\" was expected", it.key(), f.name);
    }
    const Json& v = it.value();
    bool ok = false;
    switch (f.kind) {
      case Kind::kString:
        ok = v.is_string();
        break;
      case Kind::kBool:
        ok = v.is_boolean();
        break;
      case Kind::kNumber:
        ok = v.is_number();
        break;
      case Kind::kInteger:
        // True for signed and unsigned integers alike, but not for 5.0, which is parsed as a
        // float.
        ok = v.is_number_integer();
        break;
      case Kind::kTime:
        ok = v.is_string() && IsWireTime(v.get_ref<const std::string&>());
        break;
    }
    if (!ok) return fmt::format("key \"{}\" has the wrong type or form: {}", f.name, v.dump());
    ++it;
  }
  if (it != value.end()) return fmt::format("unexpected key \"{}\"", it.key());
  return std::nullopt;
}

namespace detail {

std::optional<std::vector<ReceivedMetric>> DecodeMetricsDirect(std::string_view json) {
  std::vector<ReceivedMetric> batch;
  // Room for a full batch is made at once, so the records are not moved while up to kMaxBatch of
  // them are read.
  batch.reserve(kMaxBatch);
  // Nothing means undecided, not refused, and the partly filled batch is discarded.
  if (!BatchReader(json).Batch(batch)) return std::nullopt;
  return batch;
}

Result<std::vector<ReceivedMetric>> DecodeMetricsGeneral(std::string_view json) {
  // Broken JSON gives a discarded value instead of an exception. That is no array either, so both
  // cases share the message below.
  const Json batch = Json::parse(json, nullptr, false);
  if (!batch.is_array()) return Fail("body is not a JSON array");
  // The size is checked before the metrics, so 251 of them are refused for their number whatever
  // they contain.
  if (batch.size() > kMaxBatch) {
    return Fail(fmt::format("batch of {} metrics exceeds {}", batch.size(), kMaxBatch));
  }
  std::vector<ReceivedMetric> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Json& m = batch[i];
    // Counting starts at 0, so a fault in the third metric reads "metric 2: ...". One bad metric
    // refuses the whole batch. The lookups below rely on this check, as they need every key to be
    // present.
    if (auto problem = CheckMetric(m)) return Fail(fmt::format("metric {}: {}", i, *problem));
    const auto text = [&](const char* key) { return m[key].get<std::string>(); };
    // The values are matched to the members by position, and most are strings, so a swapped pair
    // would still compile.
    out.push_back(ReceivedMetric{text("ID"), text("targetID"), text("host"), NumberOf(m["status"]),
                                 NumberOf(m["rtt"]), text("errorMsg"), text("errorCode"),
                                 text("targetType"), text("location"), text("timestamp")});
  }
  return out;
}

}  // namespace detail

// A well-formed batch of 251 is read by the direct way, fails the size test and is decoded again,
// only to get the general way's message.
Result<std::vector<ReceivedMetric>> DecodeMetricsBatch(std::string_view json) {
  // The agent's batches take the direct way; anything else, and every refusal, the general one.
  if (auto direct = detail::DecodeMetricsDirect(json); direct && direct->size() <= kMaxBatch) {
    return std::move(*direct);
  }
  return detail::DecodeMetricsGeneral(json);
}

}  // namespace nimbora::collector
