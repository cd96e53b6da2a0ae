/*
 * Runs DecodeTargets over two tables of JSON bodies: one holds bodies that must decode, each with
 * the exact targets expected, the other bodies that must fail, each with a piece of the error
 * text. The tables meet at the size limits: the longest accepted list and text are in the first,
 * the shortest refused ones in the second. Those large bodies are built from kMaxTargets and
 * kMaxTextLength, and no store or network is involved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/engine/cloud/target.h"

namespace nimbora::engine {
namespace {

std::string Repeated(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(DecodeTargets, AcceptsTheShapesACollectorMaySend) {
  // The targets in want are brace-filled in the order id, type, host, port, fqdn; reordering these
  // string members in Target would shift the expected values without a compile error.
  struct Case {
    const char* name;
    std::string body;
    std::vector<Target> want;
  };
  // 100000 arrays inside one another: a decoder that called itself once per level could run out of
  // stack here, even though the value sits under a key it ignores.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"empty array", "[]", {}},
      {"null body", "null", {}},
      {"plain",
       R"([{"id":"a","type":"port","host":"127.0.0.1","port":"80","fqdn":""}])",
       {{"a", "port", "127.0.0.1", "80", ""}}},
      {"keys in any letter case, unknown keys ignored",
       R"([{"ID":"a","Type":"dns","HOST":"127.0.0.1","fqdn":"x.test","extra":5}])",
       {{"a", "dns", "127.0.0.1", "", "x.test"}}},
      {"null and missing members stay empty",
       R"([{"id":"a","port":null}])",
       {{"a", "", "", "", ""}}},
      {"trailing garbage after the first value",
       R"([{"id":"a"}] trailing {oops)",
       {{"a", "", "", "", ""}}},
      {"duplicate ids are kept in order",
       R"([{"id":"a","host":"1"},{"id":"a","host":"2"}])",
       {{"a", "", "1", "", ""}, {"a", "", "2", "", ""}}},
      {"the last of duplicate members wins, whatever its letter case; a null one sets nothing",
       R"([{"id":"a","ID":"b","Host":"1","host":null,"port":"1","PORT":"2"}])",
       {{"b", "", "1", "2", ""}}},
      {"null items are empty targets",
       R"([null,{"id":"a"},null])",
       {{}, {"a", "", "", "", ""}, {}}},
      {"unknown keys hold values of every type, nested",
       R"([{"meta":{"id":1,"tags":[{"host":[]},null,true,-2.5e3]},"id":"a","n":18446744073709551615,)"
       R"("flag":false,"list":[],"obj":{},"text":"x","none":null,"type":"port"}])",
       {{"a", "port", "", "", ""}}},
      {"deep nesting under an unknown key",
       R"([{"x":)" + deep + R"(,"id":"a"}])",
       {{"a", "", "", "", ""}}},
      {"escapes are decoded",
       R"([{"id":"\u00e9\n\"\/","host":"\ud83d\ude00"}])",
       {{"\xC3\xA9\n\"/", "", "\xF0\x9F\x98\x80", "", ""}}},
      {"bytes that are not UTF-8 become U+FFFD",
       "[{\"id\":\"a\xFF\",\"host\":\"caf\xE9 \xE2\x82\",\"fqdn\":\"\xC3\xA9\",\"x\":\"\xC0\"}]",
       {{"a" + r, "", "caf" + r + " " + r, "", "\xC3\xA9"}}},
      {"null followed by anything", "null [{\"id\":\"a\"}]", {}},
      {"a list of the longest length", "[" + Repeated("{},", kMaxTargets - 1) + "{}]",
       std::vector<Target>(kMaxTargets)},
      {"a text of the longest length",
       R"([{"host":")" + std::string(kMaxTextLength, 'h') + R"("}])",
       {{"", "", std::string(kMaxTextLength, 'h'), "", ""}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeTargets(c.body);
    // Stops at the first body that fails to decode, because the next line dereferences the result;
    // a mere mismatch there lets the remaining cases run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The list limit counts null items too: kMaxTargets times "null," plus a last one makes 100001
// entries. The text limit holds for unknown keys, and for the text after replacement: 349526 bytes
// of 0xFF are under the limit as sent, but at three bytes per U+FFFD they become 1048578, over
// 1048576. The messages spell the limits out, so changing either constant means changing them as
// well.
TEST(DecodeTargets, RejectsTheWholeListOnAWrongType) {
  const std::pair<std::string, const char*> cases[] = {
      {R"([{"id":"a","port":443}])", "number into field Target.port of type string"},
      {R"([{"id":"a"},{"id":true}])", "bool into field Target.id of type string"},
      {R"([{"id":"a","HOST":{"x":1}}])", "object into field Target.host of type string"},
      {R"([{"FQDN":["x"]}])", "array into field Target.fqdn of type string"},
      {R"({"id":"a"})", "object into value of type []Target"},
      {R"("text")", "string into value of type []Target"},
      {"[1]", "number into value of type Target"},
      {"[[]]", "array into value of type Target"},
      {"", "parse error"},
      {"[{", "parse error"},
      {R"([{"id":"a"})", "parse error"},
      {"[\xFF]", "parse error"},
      {"[" + Repeated("null,", kMaxTargets) + "null]", "target list longer than 100000 entries"},
      {R"([{"x":")" + std::string(kMaxTextLength + 1, 'x') + R"("}])",
       "target list holds a text longer than 1048576 bytes"},
      {R"([{"id":")" + std::string(kMaxTextLength / 3 + 1, '\xFF') + R"("}])",
       "target list holds a text longer than 1048576 bytes"},
  };
  for (const auto& [body, want] : cases) {
    auto got = DecodeTargets(body);
    // Only the first 80 bytes are printed, since some bodies run to a megabyte.
    ASSERT_FALSE(got) << body.substr(0, 80);
    EXPECT_THAT(got.error().message(), testing::HasSubstr(want)) << body.substr(0, 80);
  }
}

}  // namespace
}  // namespace nimbora::engine
