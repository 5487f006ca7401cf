/*
 * Checks how a JSON body is bound to a struct whose members are required. Two small structs with
 * their bind helpers cover strings and 64-bit integers, and tables of bodies are run through them.
 * A row without an expected value means the binding must fail, whatever the reason. The last test
 * pins the error texts, which the tables leave unchecked.
 */
#include "json/bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

using namespace tessavi;

namespace {

struct LoginRequest {
  std::string Username;
  std::string Password;
};

struct StatusRequest {
  // Zero counts as missing for a required member, so a successful binding does not leave this
  // default in place.
  std::int64_t Status = 0;
};

// The JSON name is given apart from the field, and the field's type decides which JSON type is
// accepted: a string here, an integer in bindStatus.
Result<LoginRequest> bindLogin(std::string_view body) {
  return json::Bind<LoginRequest>(body, json::Required("username", &LoginRequest::Username),
                                  json::Required("password", &LoginRequest::Password));
}

Result<StatusRequest> bindStatus(std::string_view body) {
  return json::Bind<StatusRequest>(body, json::Required("status", &StatusRequest::Status));
}

// One row of the login table; username doubles as the mark of success or failure.
struct LoginCase {
  std::string body;
  std::optional<std::string> username;  // nullopt: the binding fails
  // Rows state a password only where it differs, as for the three bytes "p\0w", whose length is
  // passed explicitly because a plain literal would end at the zero byte.
  std::string password = "pw";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoginCase; a failing row is then shown by its body.
void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << c.body;
}

class BindLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(BindLogin, FollowsTheBindingRules) {
  const auto& c = GetParam();
  auto bound = bindLogin(c.body);
  // A failed binding has no struct to compare, so the case ends here.
  if (!c.username) {
    EXPECT_FALSE(bound.has_value()) << c.body;
    return;
  }
  // Must be an ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(bound.has_value()) << c.body << ": " << bound.error().text;
  EXPECT_EQ(bound->Username, *c.username);
  EXPECT_EQ(bound->Password, c.password);
}

// Names match in any letter case and values keep their spaces. Text after the first complete
// object is ignored, but an unclosed object fails. Of two usernames the later wins ("a" then "b"
// gives "b"), while a later null leaves the earlier value. A wrong type fails the binding even if
// another duplicate is fine, in either order. Unknown members are skipped, even the out-of-range
// number 1e400. A broken UTF-8 byte becomes U+FFFD. An empty string or a null alone counts as
// missing.
INSTANTIATE_TEST_SUITE_P(
    Bind, BindLogin,
    ::testing::Values(
        LoginCase{R"({"username":"admin","password":"pw"})", "admin"},
        LoginCase{R"({"USERNAME":"admin","Password":"pw"})", "admin"},
        LoginCase{R"({"uSeRnAmE":" Admin ","pAsSwOrD":"pw"})", " Admin "},
        LoginCase{R"( {"username":"admin","password":"pw"} trailing garbage)", "admin"},
        LoginCase{R"({"username":"admin","password":"pw"}{"username":"x")", "admin"},
        LoginCase{R"({"username":"a","password":"pw","extra":[1,{"x":null}],"n":1e400})", "a"},
        LoginCase{R"({"username":"a","password":"pw","username":"b"})", "b"},
        LoginCase{R"({"username":"a","password":"pw","USERNAME":null})", "a"},
        LoginCase{"{\"username\":\"a\xFF\",\"password\":\"pw\"}", "a\uFFFD"},
        LoginCase{R"({"username":"\u0041\u00e9","password":"p\u0000w"})", "A\u00e9",
                  std::string("p\0w", 3)},
        // Failures.
        LoginCase{"", std::nullopt}, LoginCase{"   ", std::nullopt},
        LoginCase{"null", std::nullopt}, LoginCase{"{}", std::nullopt},
        LoginCase{"[]", std::nullopt}, LoginCase{R"("admin")", std::nullopt},
        LoginCase{"username=admin&password=pw", std::nullopt},
        LoginCase{R"({"username":"admin","password":""})", std::nullopt},
        LoginCase{R"({"username":"admin","password":null})", std::nullopt},
        LoginCase{R"({"username":1,"password":"pw"})", std::nullopt},
        LoginCase{R"({"username":["a"],"password":"pw"})", std::nullopt},
        LoginCase{R"({"username":"a","password":"pw","Username":2})", std::nullopt},
        LoginCase{R"({"Username":2,"username":"a","password":"pw"})", std::nullopt},
        LoginCase{R"({"username":"admin","password":"pw")", std::nullopt},
        LoginCase{R"({"username":"admin","password":"pw",})", std::nullopt},
        LoginCase{R"({"user name":"admin","password":"pw"})", std::nullopt}));

// One row of the integer table, built like LoginCase.
struct StatusCase {
  std::string body;
  std::optional<std::int64_t> status;  // nullopt: the binding fails
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.body;
}

class BindStatus : public ::testing::TestWithParam<StatusCase> {};

// Takes the same path as BindLogin: expected failures end early, and successes compare the number.
TEST_P(BindStatus, TakesOnlyIntegersThatFitSixtyFourBits) {
  const auto& c = GetParam();
  auto bound = bindStatus(c.body);
  if (!c.status) {
    EXPECT_FALSE(bound.has_value()) << c.body;
    return;
  }
  ASSERT_TRUE(bound.has_value()) << c.body << ": " << bound.error().text;
  EXPECT_EQ(bound->Status, *c.status);
}

// Both ends of the range are tried: 9223372036854775807 binds and one more fails,
// -9223372036854775808 binds and one less fails. The spelling counts, not the value, so 1.0 and
// 1e2 are refused although they are whole numbers. 0 and -0 are refused as empty, and a later
// duplicate of the wrong type spoils a good first one.
INSTANTIATE_TEST_SUITE_P(
    Bind, BindStatus,
    ::testing::Values(
        StatusCase{R"({"status":1})", 1}, StatusCase{R"({"Status":2})", 2},
        StatusCase{R"({"STATUS":3,"other":"x"})", 3}, StatusCase{R"({"status":-1})", -1},
        StatusCase{R"({"status":9223372036854775807})", INT64_MAX},
        StatusCase{R"({"status":-9223372036854775808})", INT64_MIN},
        StatusCase{R"({"status":2}garbage)", 2}, StatusCase{R"({"status":0})", std::nullopt},
        StatusCase{R"({"status":-0})", std::nullopt}, StatusCase{R"({"status":"1"})", std::nullopt},
        StatusCase{R"({"status":1.5})", std::nullopt},
        StatusCase{R"({"status":1.0})", std::nullopt},
        StatusCase{R"({"status":1e2})", std::nullopt},
        StatusCase{R"({"status":9223372036854775808})", std::nullopt},
        StatusCase{R"({"status":-9223372036854775809})", std::nullopt},
        StatusCase{R"({"status":true})", std::nullopt},
        StatusCase{R"({"status":null})", std::nullopt},
        StatusCase{R"({"status":1,"status":"x"})", std::nullopt}, StatusCase{"null", std::nullopt},
        StatusCase{"1", std::nullopt}));

// The texts use the JSON name, not the field name. A missing member and an empty one share one
// text, and a body of the wrong kind is reported by its kind before any member is looked at.
TEST(Bind, FailureTextsNameTheProblem) {
  EXPECT_EQ(bindStatus(R"({"status":"1"})").error().text,
            "member \"status\" must be an integer that fits 64 bits");
  EXPECT_EQ(bindLogin(R"({"username":1,"password":"x"})").error().text,
            "member \"username\" must be a string");
  EXPECT_EQ(bindLogin(R"({"username":"a"})").error().text,
            "required member \"password\" is missing or empty");
  EXPECT_EQ(bindLogin("[]").error().text, "cannot decode array into an object");
  EXPECT_EQ(bindLogin("").error().text, "unexpected end of JSON input");
}

}  // namespace
