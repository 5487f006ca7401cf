#include "web/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tessavi;

namespace {

TEST(RequestQuery, ReturnsTheFirstDecodedValue) {
  web::Request r;
  r.rawQuery = "model=gpt-4o%2Dmini&x=1&model=second&sp=a+b%20c&empty=&flag&bad=%zz&bad=ok&k;v=1";
  struct Case {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"model", "gpt-4o-mini"},  {"x", "1"},    {"sp", "a b c"},       {"empty", ""}, {"flag", ""},
      {"missing", std::nullopt}, {"bad", "ok"}, {"k;v", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Query(c.key), c.value) << c.key;
  }
  r.rawQuery.clear();
  EXPECT_EQ(r.Query("model"), std::nullopt);
}

TEST(Headers, AreFoundWithoutRegardToCaseAndReplacedByName) {
  web::Request r;
  r.headers = {{"content-type", "application/json"}, {"Cookie", "a=1"}, {"cookie", "b=2"}};
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("COOKIE"), "a=1");
  EXPECT_EQ(r.Header("Accept"), std::nullopt);

  web::Response resp;
  resp.AddHeader("Set-Cookie", "a=1");
  resp.AddHeader("set-cookie", "b=2");
  resp.AddHeader("X-Other", "x");
  resp.SetHeader("Set-Cookie", "c=3");
  ASSERT_EQ(resp.headers.size(), 2u);
  EXPECT_EQ(resp.headers[0], (std::pair<std::string, std::string>{"X-Other", "x"}));
  EXPECT_EQ(resp.Header("SET-COOKIE"), "c=3");
}

}  // namespace
