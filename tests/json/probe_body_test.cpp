/*
 * Pins the probe request body byte for byte, for a usual model name and for names that need
 * escaping.
 */
#include "json/probe_body.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessavi;

namespace {

TEST(ProbeBody, DefaultModelGivesTheNinetyEightByteBody) {
  std::string body = json::ProbeRequestBody("gpt-4o-mini");
  EXPECT_EQ(
      body,
      R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o-mini","stream":false})");
  EXPECT_EQ(body.size(), 98u);
}

TEST(ProbeBody, ModelNameIsEncodedAsAJsonString) {
  struct Case {
    std::string model;
    std::string encoded;
  };
  for (const auto& c :
       {Case{"a\"b", R"("a\"b")"}, Case{"<gpt>&", R"("\u003cgpt\u003e\u0026")"},
        Case{"m\xFF", R"("m\ufffd")"}, Case{"", R"("")"}, Case{"模型\n", "\"模型\\n\""}}) {
    std::string body = json::ProbeRequestBody(c.model);
    EXPECT_EQ(body, R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":)" +
                        c.encoded + R"(,"stream":false})");
    // 85 is the fixed part: 98 bytes less the 13 of "gpt-4o-mini" with its quotes.
    EXPECT_EQ(body.size(), 85 + c.encoded.size());
  }
}

}  // namespace
