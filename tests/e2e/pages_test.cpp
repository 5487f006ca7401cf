// The page routes of the real binary: where / and /login send a browser by session state, the
// sign-in page and the dashboard as sent, and the greeting's escaping.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service_suite.h"
#include "session/codec.h"
#include "session/session.h"
#include "test_env.h"

using namespace tessavi;

namespace {

using testenv::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kHtml = "text/html; charset=utf-8";

class PagesE2E : public testenv::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    StartService(Session::kSignedIn);
    operatorId_ = std::stoll(*db_->Scalar("SELECT id FROM users WHERE username = 'operator'"));
  }

  // A Cookie header value for a session of the operator account holding exactly `values`.
  static std::string cookieWith(const session::Values& values) {
    session::CookieCodec codec(db_->ServiceEnv().at("SESSION_SECRET"));
    auto value = codec.Encode("channel_session", values);
    EXPECT_TRUE(value.has_value());
    return "channel_session=" + value.value_or("");
  }

  // The credential tag of a sign-in of the operator account.
  static std::string operatorCredential() {
    session::Store store(db_->ServiceEnv().at("SESSION_SECRET"));
    return store.CredentialTag(
        *db_->Scalar(fmt::format("SELECT password FROM users WHERE id = {}", operatorId_)));
  }

  static std::string templateFile(const std::string& name) {
    return testenv::ReadFile(testenv::SourceDir() + "/templates/" + name);
  }

  // The Content-Security-Policy of every page: the sign-in page's one inline script is allowed
  // by the SHA-256 of its text, in base64.
  static std::string pagePolicy() {
    std::string login = templateFile("login.html");
    std::size_t open = login.find("<script>");
    std::size_t close = login.find("</script>");
    EXPECT_NE(open, std::string::npos);
    EXPECT_NE(close, std::string::npos);
    std::string script = login.substr(open + 8, close - open - 8);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char base64[45];
    EVP_EncodeBlock(base64, digest, 32);
    return fmt::format(
        "default-src 'self'; script-src 'self' 'sha256-{}'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; worker-src 'self'; connect-src 'self'; base-uri 'none'; "
        "form-action 'self'; frame-ancestors 'none'",
        reinterpret_cast<const char*>(base64));
  }

  static std::int64_t operatorId_;
};

std::int64_t PagesE2E::operatorId_ = 0;

TEST_F(PagesE2E, IndexAndLoginRedirectBySessionState) {
  // A cookie signed with another key, one whose payload was altered after signing, and one
  // signed for another cookie name all count as no session.
  std::string otherKey = [] {
    session::CookieCodec codec("another-secret");
    return "channel_session=" + *codec.Encode("channel_session", {{"user_id", std::int64_t{1}}});
  }();
  std::string tampered = cookie_;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  std::string otherName = [] {
    session::CookieCodec codec(db_->ServiceEnv().at("SESSION_SECRET"));
    return "channel_session=" + *codec.Encode("other_cookie", {{"user_id", std::int64_t{1}}});
  }();
  std::string signedOut = cookieWith({});
  std::string userIdZero = cookieWith({{"user_id", std::int64_t{0}}});

  struct Case {
    const char* what;
    std::optional<std::string> cookie;
    const char* signedInTarget;  // where / and /login send it; nullptr: /login shows the form
  } cases[] = {
      {"no cookie", std::nullopt, nullptr},
      {"signed in", cookie_, "/dashboard"},
      {"user id 0 still counts as signed in", userIdZero, "/dashboard"},
      {"signed out: an empty map", signedOut, nullptr},
      {"signed with another key", otherKey, nullptr},
      {"altered after signing", tampered, nullptr},
      {"signed for another cookie name", otherName, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers;
    if (c.cookie) {
      headers.emplace_back("Cookie", *c.cookie);
    }

    HttpResponse index = testenv::Get("/", headers);
    std::string target = c.signedInTarget ? c.signedInTarget : "/login";
    EXPECT_EQ(index.status, 302);
    EXPECT_EQ(index.reason, "Found");
    EXPECT_EQ(index.Header("Location"), target);
    EXPECT_EQ(index.Header("Content-Type"), kHtml);
    EXPECT_EQ(index.body, "<a href=\"" + target + "\">Found</a>.\n\n");
    EXPECT_TRUE(index.Headers("Set-Cookie").empty());

    HttpResponse login = testenv::Get("/login", headers);
    if (c.signedInTarget) {
      EXPECT_EQ(login.status, 302);
      EXPECT_EQ(login.Header("Location"), "/dashboard");
      EXPECT_EQ(login.body, "<a href=\"/dashboard\">Found</a>.\n\n");
    } else {
      EXPECT_EQ(login.status, 200);
      EXPECT_EQ(login.Header("Content-Type"), kHtml);
      EXPECT_EQ(login.body, templateFile("login.html"));
    }
    EXPECT_TRUE(login.Headers("Set-Cookie").empty());
  }
}

TEST_F(PagesE2E, BadCookieIsLoggedOncePerRequest) {
  std::string tampered = cookie_;
  tampered.back() = tampered.back() == '=' ? 'A' : '=';
  std::string before = server_->Stderr();
  ASSERT_EQ(testenv::Get("/", {{"Cookie", tampered}}).Header("Location"), "/login");
  // The answer goes out after the handler loaded the session, so the line is already there.
  std::string added = server_->Stderr().substr(before.size());
  EXPECT_NE(added.find("[sessions] ERROR! cookiecodec: "), std::string::npos) << added;
  EXPECT_EQ(added.find("[sessions] ERROR!"), added.rfind("[sessions] ERROR!")) << added;
}

TEST_F(PagesE2E, DashboardGreetsTheSessionsUserNameAsEscapedText) {
  std::string page = templateFile("dashboard.html");
  const std::string placeholder = "{{.username}}";
  ASSERT_NE(page.find(placeholder), std::string::npos);

  struct Case {
    const char* what;
    std::optional<std::string> username;
    std::string shown;
  } cases[] = {
      {"plain", std::string("operator"), "operator"},
      {"no user name in the session", std::nullopt, ""},
      {"markup, quotes, ampersand and plus", std::string("<script>alert(\"x\")</script>&'+"),
       "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&amp;&#39;&#43;"},
      {"a NUL character", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"Chinese and a template delimiter", std::string("运维 {{.username}}"), "运维 {{.username}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session::Values values{{"user_id", operatorId_},
                           {"role", std::int64_t{100}},
                           {"credential", operatorCredential()}};
    if (c.username) {
      values.emplace("username", *c.username);
    }
    HttpResponse r = testenv::Get("/dashboard", {{"Cookie", cookieWith(values)}});
    std::string expected = page;
    expected.replace(expected.find(placeholder), placeholder.size(), c.shown);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), kHtml);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(r.Headers("Set-Cookie").empty());
    EXPECT_EQ(r.body, expected);
  }
}

TEST_F(PagesE2E, DashboardWithoutASessionGoesToTheSignInPage) {
  for (std::optional<std::string> cookie :
       {std::optional<std::string>(), std::optional(cookieWith({}))}) {
    Headers headers;
    if (cookie) {
      headers.emplace_back("Cookie", *cookie);
    }
    HttpResponse r = testenv::Get("/dashboard", headers);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/login");
    EXPECT_EQ(r.body, "<a href=\"/login\">Found</a>.\n\n");
  }
}

// Pages run only their own scripts, cannot be framed by another site nor leak their address to
// one; no answer's body is sniffed into another type: the API's, a static file's, a not-found
// page's, and the server's own refusal of a malformed request.
TEST_F(PagesE2E, AnswersCarryTheirFramingAndSniffingHeaders) {
  struct Case {
    const char* what;
    testenv::HttpRequest request;
    bool page;
  } cases[] = {
      {"sign-in page", {"GET", "/login", {}, std::nullopt}, true},
      {"dashboard", {"GET", "/dashboard", {{"Cookie", cookie_}}, std::nullopt}, true},
      {"API answer", {"GET", "/api/channels", {{"Cookie", cookie_}}, std::nullopt}, false},
      {"static file", {"GET", "/static/css/style.css", {}, std::nullopt}, false},
      {"not found", {"GET", "/no/such/page", {}, std::nullopt}, false},
      {"refused framing", {"GET", "/login", {{"Transfer-Encoding", "gzip"}}, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse r = testenv::Send(c.request);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << r.raw;
    if (c.page) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Security-Policy"), pagePolicy());
      EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin");
    } else {
      EXPECT_EQ(r.Header("X-Frame-Options"), std::nullopt);
    }
  }
}

}  // namespace
