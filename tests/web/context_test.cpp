/*
 * Checks how handlers read a request and shape an answer. The query and header tests work on plain
 * Request and Response values, while the redirect and page tests register routes on a Serving,
 * call Start() and compare what a client gets back from Send(). Routes and templates are put in
 * place before Start(). A handler here is a coroutine that fills the Context and ends with
 * co_return.
 */
#include "web/context.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/embed.h"
#include "serving.h"
#include "web/templates.h"

using namespace tessavi;

namespace {

TEST(RequestQuery, ReturnsTheFirstDecodedValue) {
  web::Request r;
  // A '+' decodes to a blank, and a key without '=' counts as present with an empty value. A pair
  // with a broken escape is passed over, so "bad" gives "ok" from its second pair, not
  // std::nullopt. The pair holding ';' is dropped whole.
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
  // SetHeader() removes both cookies, whatever their letter case, and puts the new one last. That
  // leaves X-Other at index 0 and two headers in all.
  resp.SetHeader("Set-Cookie", "c=3");
  ASSERT_EQ(resp.headers.size(), 2u);
  EXPECT_EQ(resp.headers[0], (std::pair<std::string, std::string>{"X-Other", "x"}));
  EXPECT_EQ(resp.Header("SET-COOKIE"), "c=3");
}

// The body and its Content-Type depend on the method: GET gets both, HEAD gets the type with
// length 0, and PUT gets neither.
TEST(Redirect, HasTheOneFormForEveryMethod) {
  webtest::Serving s;
  auto to = [](std::string location, int status) {
    return [location, status](web::Context& c) -> boost::asio::awaitable<void> {
      c.Redirect(status, location);
      co_return;
    };
  };
  s.engine.Get("/found", "Found", to("/login", 302));
  s.engine.Head("/found", "Found", to("/login", 302));
  s.engine.Put("/found", "Found", to("/login", 302));
  s.engine.Get("/odd", "Odd", to("/中文?q=\"<&>'", 307));
  s.Start();

  auto get = s.Send("GET", "/found");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(get.reason, "Found");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/login\">Found</a>.\n\n");

  auto head = s.Send("HEAD", "/found");
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.Header("Content-Length"), "0");

  auto put = s.Send("PUT", "/found", {}, "{}");
  EXPECT_EQ(put.Header("Location"), "/login");
  EXPECT_FALSE(put.Header("Content-Type"));
  EXPECT_EQ(put.Header("Content-Length"), "0");

  auto odd = s.Send("GET", "/odd");
  // Location percent-encodes only the non-ASCII bytes, in lower-case hex, and leaves quotes and
  // angle brackets alone. The body does the reverse: it keeps the characters and escapes the HTML
  // ones.
  EXPECT_EQ(odd.Header("Location"), "/%e4%b8%ad%e6%96%87?q=\"<&>'");
  EXPECT_EQ(odd.body, "<a href=\"/中文?q=&#34;&lt;&amp;&gt;&#39;\">Temporary Redirect</a>.\n\n");
}

TEST(Pages, RenderTemplatesWithEscapedValues) {
  webtest::Serving s;
  const embed::File tree[] = {{"templates/dash.html", "<span>欢迎，{{.username}}</span>"}};
  auto templates = web::Templates::Parse(tree);
  ASSERT_TRUE(templates.has_value());
  s.engine.SetTemplates(std::move(*templates));
  s.engine.Get("/page", "Page", [](web::Context& c) -> boost::asio::awaitable<void> {
    std::optional<std::string> name;
    if (auto q = c.request.Query("name")) {
      name = *q;
    }
    // An empty optional renders as nothing, so /page without a name still answers with the rest of
    // the template.
    c.Page(200, "dash.html", {{"username", name}});
    co_return;
  });
  s.engine.Get("/missing", "Missing", [](web::Context& c) -> boost::asio::awaitable<void> {
    c.Page(200, "nope.html", {});
    co_return;
  });
  s.Start();

  // The query decodes to "<b>a+b&" before the template escapes it; '+' is escaped too, as &#43;.
  auto page = s.Send("GET", "/page?name=%3Cb%3Ea%2Bb%26");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<span>欢迎，&lt;b&gt;a&#43;b&amp;</span>");
  EXPECT_EQ(s.Send("GET", "/page").body, "<span>欢迎，</span>");
  // Asking for a template that does not exist is a bug: the crash guard answers.
  EXPECT_EQ(s.Send("GET", "/missing").status, 500);
}

}  // namespace
