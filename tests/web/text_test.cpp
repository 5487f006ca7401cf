/*
 * Pins the exact output of the web text helpers for decoding, percent-encoding and log quoting.
 * The tests share no state, so they can run in any order.
 */
#include "web/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessavi;

namespace {

TEST(PercentDecodePath, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(web::PercentDecodePath("/a%20b/%2e%2e/%E4%B8%AD+c"), "/a b/../中+c");
  // The explicit length 3 keeps the decoded NUL in the expected value; a bare literal would stop
  // before it.
  EXPECT_EQ(web::PercentDecodePath("/%2F%00"), std::string("//\0", 3));
  for (const char* bad : {"/%", "/%4", "/%zz", "/a%g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(web::PercentDecodePath(bad).has_value());
  }
  // Unlike in a path, plus becomes a space here, while %2B still yields a literal plus.
  EXPECT_EQ(web::DecodeQueryComponent("a+b%2Bc"), "a b+c");
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(web::EscapePath("/api/channel/a b?#%\r\n中"),
            "/api/channel/a%20b%3F%23%25%0D%0A%E4%B8%AD");
  EXPECT_EQ(web::EscapePath("/a-b_c.d~e$&+,:;=@"), "/a-b_c.d~e$&+,:;=@");
}

TEST(HexEscapeNonAscii, EncodesHighBytesAndControls) {
  // Hex digits are lowercase here but uppercase from EscapePath, and the query's ? and = stay
  // unescaped.
  EXPECT_EQ(web::HexEscapeNonAscii("/登录?q=ä"), "/%e7%99%bb%e5%bd%95?q=%c3%a4");
  EXPECT_EQ(web::HexEscapeNonAscii("/a\r\nSet-Cookie: x"), "/a%0d%0aSet-Cookie: x");
}

TEST(AppendQuoted, EscapesLikeTheRequestLogShowsPaths) {
  struct Case {
    // A std::string can carry the embedded NUL case at its full 4 bytes.
    std::string in;
    const char* out;
  } cases[] = {
      {"/plain?a=1", R"("/plain?a=1")"},
      {R"(/q"u\o)", R"("/q\"u\\o")"},
      {"/中文/é", R"("/中文/é")"},
      {std::string("/\x00\x01\x7f", 4), R"("/\x00\x01\x7f")"},
      {"/\t\n\r\a\b\f\v", R"("/\t\n\r\a\b\f\v")"},
      {"/\xff\xe4\xb8", R"("/\xff\xe4\xb8")"},
      {"/\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("/\u00a0\u2028\ufeff")"},
      {"/\xf3\xa0\x80\x81", R"("/\U000e0001")"},
      {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    web::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
