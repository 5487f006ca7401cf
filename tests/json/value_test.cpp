/*
 * Checks json::Encode on values built from initializer lists: objects come out with their members
 * sorted by the bytes of the names, and fragments, arrays and scalars nest inside them.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace tessavi;

namespace {

TEST(Value, ObjectsWriteMembersInByteOrderOfNames) {
  json::Object answer{{"success", true}, {"message", "渠道已启用"}, {"time", 1.234}};
  answer["data"] = json::Object{{"username", "root"}, {"role", 100}, {"id", 1}};
  EXPECT_EQ(json::Encode(answer),
            R"({"data":{"id":1,"role":100,"username":"root"},"message":"渠道已启用",)"
            R"("success":true,"time":1.234})");
  // Byte order: capitals before lower case, non-ASCII last.
  json::Object names{{"b", 1}, {"é", 2}, {"B", 3}, {"a", 4}};
  EXPECT_EQ(json::Encode(names), "{\"B\":3,\"a\":4,\"b\":1,\"é\":2}");
}

TEST(Value, EmbedsEncodedFragmentsAndNestsArrays) {
  json::Object answer{{"data", json::Raw{R"([{"id":3,"name":"x"}])"}}, {"success", true}};
  EXPECT_EQ(json::Encode(answer), R"({"data":[{"id":3,"name":"x"}],"success":true})");
  // The "s\n" element holds a real newline, which must come out as the two characters backslash
  // and n; the empty array and the empty object stay distinct.
  json::Array list{nullptr, false, std::int64_t{-7}, "s\n", json::Array{}, json::Object{}};
  EXPECT_EQ(json::Encode(list), R"([null,false,-7,"s\n",[],{}])");
  EXPECT_EQ(json::Encode(json::Object{{"data", json::Array{}}}), R"({"data":[]})");
}

}  // namespace
