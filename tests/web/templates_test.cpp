/*
 * Checks a small template language with one kind of action, a named value in double braces, which
 * is inserted with HTML escaping. Parsing returns either a template or an error with file name and
 * line, and rendering then fills in the values. The later tests cover sets of templates chosen by
 * a path pattern and found by base name, including the set built into the program.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessavi;

namespace {

std::string render(std::string_view text, std::initializer_list<web::TemplateValue> data) {
  auto t = web::Template::Parse("t.html", text);
  // ASSERT macros need a void function, so a parse failure is recorded here and an empty string
  // returned, letting the caller go on.
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text);
  return t ? t->Render(data) : std::string();
}

TEST(Template, InsertsValuesEscapedAsHtmlText) {
  EXPECT_EQ(render("<span>欢迎，{{.username}}</span>", {{"username", "运维"}}),
            "<span>欢迎，运维</span>");
  // Quotes, the apostrophe and the plus sign become numeric entities, so "+" turns into "&#43;".
  EXPECT_EQ(render("[{{.u}}]", {{"u", "<script>alert('x')</script> & \"q\" a+b"}}),
            "[&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34; a&#43;b]");
  // The length of 3 keeps the zero byte in the value; it is replaced by U+FFFD, the bytes EF BF
  // BD. The expected literal is split because "b" is a hex digit and would be read as part of the
  // last escape.
  EXPECT_EQ(render("[{{.u}}]", {{"u", std::string_view("a\0b", 3)}}),
            "[a\xEF\xBF\xBD"
            "b]");
  EXPECT_EQ(render("[{{ .u\t}}|{{\n.u }}]", {{"u", "x"}}), "[x|x]");
  EXPECT_EQ(render("{{.u}}{{.u}}", {{"u", "&"}}), "&amp;&amp;");
}

TEST(Template, AbsentValuesInsertNothing) {
  // A name given without a value and a name not given at all behave alike: neither is an error.
  EXPECT_EQ(render("[{{.username}}]", {{"username", std::nullopt}}), "[]");
  EXPECT_EQ(render("[{{.username}}]", {}), "[]");
  EXPECT_EQ(render("[{{.other}}]", {{"username", "x"}}), "[]");
}

TEST(Template, DropsHtmlCommentsAndKeepsTheRest) {
  // An action inside a comment disappears with it, even though its value is supplied.
  EXPECT_EQ(render("a<!-- note -->b<!--\n{{.u}}\n-->c", {{"u", "x"}}), "abc");
  EXPECT_EQ(render("<p>}} { {. x</p>\n", {}), "<p>}} { {. x</p>\n");
  EXPECT_EQ(render("", {}), "");
}

TEST(Template, ReportsParseErrorsWithNameAndLine) {
  // The reported line is the one where the action or comment opens: "ok\n<!-- open" gives 2. White
  // space around the action is trimmed in the message, so "{{ u }}" is quoted as "u". Conditions,
  // trim marks, template comments and nested fields are all refused.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a\nb {{.u", "template: t.html:2: unclosed action"},
      {"{{.}}", "template: t.html:1: unexpected \".\" in action"},
      {"x\n\n{{ u }}", "template: t.html:3: unexpected \"u\" in action"},
      {"{{.a.b}}", "template: t.html:1: unexpected \".a.b\" in action"},
      {"{{.1a}}", "template: t.html:1: unexpected \".1a\" in action"},
      {"{{- .u -}}", "template: t.html:1: unexpected \"- .u -\" in action"},
      {"{{/* c */}}", "template: t.html:1: unexpected \"/* c */\" in action"},
      {"{{if .u}}x{{end}}", "template: t.html:1: unexpected \"if .u\" in action"},
      {"{{}}", "template: t.html:1: unexpected \"\" in action"},
      {"ok\n<!-- open", "template: t.html:2: unclosed comment"},
  };
  for (const auto& c : cases) {
    auto t = web::Template::Parse("t.html", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().text, c.error);
  }
}

TEST(Templates, TakesTheMatchingFilesNamedByBaseName) {
  // The star does not cross a slash, so "sub/deep.html" is left out. The three entries that do not
  // match would fail to parse, so success shows that they were never parsed.
  const embed::File tree[] = {
      {"templates/login.html", "login {{.x}}"},
      {"templates/dashboard.html", "dash"},
      {"templates/notes.txt", "{{ not parsed"},
      {"templates/sub/deep.html", "{{ not parsed either"},
      {"other/x.html", "{{"},
  };
  auto set = web::Templates::Parse(tree, "templates/*.html");
  ASSERT_TRUE(set.has_value()) << set.error().text;
  EXPECT_EQ(set->All().size(), 2u);
  ASSERT_NE(set->Find("login.html"), nullptr);
  EXPECT_EQ(set->Find("login.html")->Render({{"x", "1"}}), "login 1");
  EXPECT_NE(set->Find("dashboard.html"), nullptr);
  EXPECT_EQ(set->Find("deep.html"), nullptr);

  // One broken file fails the whole set, and the error names it by its base name, "b.html".
  const embed::File broken[] = {{"templates/a.html", "ok"}, {"templates/b.html", "{{.x"}};
  auto failed = web::Templates::Parse(broken, "templates/*.html");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "template: b.html:1: unclosed action");
}

TEST(Templates, TheBuiltInTemplatesParse) {
  // The embedded templates are parsed at run time, so a syntax error in one of them is caught here
  // and not by the compiler.
  auto set = web::Templates::Parse(EmbeddedTemplates(), "templates/*.html");
  ASSERT_TRUE(set.has_value()) << set.error().text;
  EXPECT_NE(set->Find("login.html"), nullptr);
  EXPECT_NE(set->Find("dashboard.html"), nullptr);
}

}  // namespace
