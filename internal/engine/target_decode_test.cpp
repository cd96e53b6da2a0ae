/*
 * Checks DecodeTargets with literal bodies, one test for those it must accept and one for those it
 * must refuse, each looping over its cases and naming the case in the failure text.
 */
#include <gtest/gtest.h>

#include "internal/engine/target.h"

namespace nimbora::engine {
namespace {

TEST(DecodeTargets, AcceptsTheShapesACollectorMaySend) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<Target> want;
  };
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
  };
  for (const auto& c : cases) {
    auto got = DecodeTargets(c.body);
    // Ends the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DecodeTargets, RejectsTheWholeListOnAWrongType) {
  // The empty body and the cut-off [{ fail in the parser; the others parse and fail on a type, one
  // of them in its second element alone.
  for (const char* body : {R"([{"id":"a","port":443}])", R"([{"id":"a"},{"id":true}])",
                           R"({"id":"a"})", R"("text")", "[1]", "", "[{"}) {
    EXPECT_FALSE(DecodeTargets(body)) << body;
  }
}

}  // namespace
}  // namespace nimbora::engine
