/*
 * Serves a small in-memory file tree over HTTP and checks whole files, byte ranges, the root
 * listing, folder redirects and refused names. The fixture cuts the "static" subtree out of the
 * tree, hands it to the handler and mounts that for GET and HEAD before starting the server.
 * Separate tests look at the subtree lookup and at the rule for valid names, without a server.
 * Expected offsets are computed from the size of the CSS text, so that text can change within
 * limits.
 */
#include "web/static_files.h"

#include <gtest/gtest.h>

#include <string>

#include "serving.h"

using namespace tessavi;

namespace {

const std::string kCss = "body { color: #123456; }\n/* 0123456789 abcdefghij */\n";
const std::string kJs(5000, 'j');
// The odd names exercise escaping: HTML characters, URL delimiters, and a colon in a folder name.
// The template entry lies outside "static" and must stay out of reach. The .bin content is given
// with its length because its first byte is zero, which would end a plain C string.
const embed::File kTree[] = {
    {"static/css/style.css", kCss},
    {"static/js/dashboard.js", kJs},
    {"static/empty.txt", ""},
    {"static/a&b<c>.txt", "amp"},
    {"static/q?#.bin", std::string_view("\x00\x01\x02", 3)},
    {"static/b:c/x.txt", "colon"},
    {"templates/login.html", "secret template"},
};

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sub = web::StaticTree::Sub(kTree, "static");
    // A fatal failure in SetUp keeps the test body from running, so no test works with a missing
    // tree.
    ASSERT_TRUE(sub.has_value()) << sub.error().text;
    tree_ = std::make_unique<web::StaticTree>(std::move(*sub));
    auto handler = web::StaticFiles(*tree_);
    s_.engine.Get("/static/*filepath", "StaticFiles", handler);
    s_.engine.Head("/static/*filepath", "StaticFiles", handler);
    s_.Start();
  }
  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the handler was set up from this tree.
  std::unique_ptr<web::StaticTree> tree_;
  webtest::Serving s_;
};

TEST_F(StaticFiles, ServesFilesWithLengthTypeAndRangeSupport) {
  struct Case {
    const char* target;
    // A reference to the constants above, which outlive the table.
    const std::string& body;
    const char* type;
  } cases[] = {
      {"/static/css/style.css", kCss, "text/css; charset=utf-8"},
      {"/static/js/dashboard.js", kJs, "text/javascript; charset=utf-8"},
      {"/static/js/dashboard.js?v=3", kJs, "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = s_.Send("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    // No modification time is announced for these files.
    EXPECT_FALSE(r.Header("Last-Modified"));
    auto head = s_.Send("HEAD", c.target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(head.Header("Content-Type"), c.type);
    EXPECT_EQ(head.raw.substr(head.raw.size() - 4), "\r\n\r\n");
  }
  // The target is decoded before the lookup: "%3C" and "%3E" stand for the angle brackets in the
  // stored name. The content type follows from the decoded file.
  EXPECT_EQ(s_.Send("GET", "/static/a&b%3Cc%3E.txt").Header("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(s_.Send("GET", "/static/q%3F%23.bin").Header("Content-Type"),
            "application/octet-stream");
  EXPECT_TRUE(s_.WaitForLog("| HEAD     \"/static/js/dashboard.js\"\n"));
}

TEST_F(StaticFiles, AnswersByteRanges) {
  const std::string size = std::to_string(kCss.size());
  struct Case {
    web::HeaderList headers;
    int status;
    std::optional<std::string> contentRange;
    std::string body;
  } cases[] = {
      {{{"Range", "bytes=0-9"}}, 206, "bytes 0-9/" + size, kCss.substr(0, 10)},
      {{{"Range", "bytes=5-5"}}, 206, "bytes 5-5/" + size, kCss.substr(5, 1)},
      {{{"Range", "bytes=-6"}},
       206,
       "bytes " + std::to_string(kCss.size() - 6) + "-" + std::to_string(kCss.size() - 1) + "/" +
           size,
       kCss.substr(kCss.size() - 6)},
      {{{"Range", "bytes=20-"}},
       206,
       "bytes 20-" + std::to_string(kCss.size() - 1) + "/" + size,
       kCss.substr(20)},
      {{{"Range", "bytes=10-100000"}},
       206,
       "bytes 10-" + std::to_string(kCss.size() - 1) + "/" + size,
       kCss.substr(10)},
      {{{"Range", "bytes=-100000"}},
       206,
       "bytes 0-" + std::to_string(kCss.size() - 1) + "/" + size,
       kCss},
      {{{"Range", "bytes= 1-2 , " + size + "-"}}, 206, "bytes 1-2/" + size, kCss.substr(1, 2)},
      // Not satisfiable, malformed, or ignored.
      {{{"Range", "bytes=" + size + "-"}},
       416,
       "bytes */" + size,
       "invalid range: failed to overlap\n"},
      {{{"Range", "bytes=abc"}}, 416, std::nullopt, "invalid range\n"},
      {{{"Range", "bytes=9-3"}}, 416, std::nullopt, "invalid range\n"},
      {{{"Range", "pages=1-2"}}, 416, std::nullopt, "invalid range\n"},
      {{{"Range", "bytes=0-"}, {"If-Range", "\"some-tag\""}}, 200, std::nullopt, kCss},
      {{{"Range", "bytes=0-,0-"}}, 200, std::nullopt, kCss},  // more bytes than the file
      // The last zero bytes cannot be sent.
      {{{"Range", "bytes=-0"}}, 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      // Overlapping ranges, or more than a handful, get the whole file.
      {{{"Range", "bytes=0-5,3-8"}}, 200, std::nullopt, kCss},
      {{{"Range", "bytes=0-0" +
                      [] {
                        // Builds 1001 one-byte ranges that all name the same byte. The case after
                        // it has 17 separate ranges that do not overlap, so there the number alone
                        // leads to the whole file.
                        std::string more;
                        for (int i = 0; i < 1000; ++i) {
                          more += ",0-0";
                        }
                        return more;
                      }()}},
       200,
       std::nullopt,
       kCss},
      {{{"Range",
         "bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,"
         "26-26,28-28,30-30,32-32"}},
       200,
       std::nullopt,
       kCss},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the longest header value here has more than 4000.
    SCOPED_TRACE(c.headers[0].second.substr(0, 80));
    auto r = s_.Send("GET", "/static/css/style.css", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
  }
  // A range of an empty file is ignored.
  auto empty = s_.Send("GET", "/static/empty.txt", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(StaticFiles, AnswersSeveralRangesAsMultipart) {
  // Two ranges that do not touch: bytes 0-3 and the last four, 49-52 of 53.
  auto r = s_.Send("GET", "/static/css/style.css", {{"Range", "bytes=0-3,-4"}});
  ASSERT_EQ(r.status, 206);
  std::string type = r.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary is read from the header, since the test cannot know it beforehand; the body must
  // then use the same one.
  std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  std::string size = std::to_string(kCss.size());
  std::string last = std::to_string(kCss.size() - 4) + "-" + std::to_string(kCss.size() - 1);
  // The first delimiter starts the body directly, later ones follow a line break, and the closing
  // one ends in two extra dashes. Each part repeats the type of the file, because the outer type
  // is multipart.
  EXPECT_EQ(r.body, "--" + boundary + "\r\nContent-Range: bytes 0-3/" + size +
                        "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" + kCss.substr(0, 4) +
                        "\r\n--" + boundary + "\r\nContent-Range: bytes " + last + "/" + size +
                        "\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" +
                        kCss.substr(kCss.size() - 4) + "\r\n--" + boundary + "--\r\n");
  // The length covers delimiters and part heads too, not just the eight file bytes.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(StaticFiles, ListsTheRootAndRedirectsFolders) {
  auto index = s_.Send("GET", "/static/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  // Link and text are escaped differently: the target uses percent escapes, the visible name HTML
  // entities. "b:c/" gets a "./" in front, since a browser would otherwise read "b:" as a URL
  // scheme. Folders end in a slash, and entries are sorted by name.
  EXPECT_EQ(index.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a&b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
            "<a href=\"./b:c/\">b:c/</a>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"empty.txt\">empty.txt</a>\n"
            "<a href=\"js/\">js/</a>\n"
            "<a href=\"q%3F%23.bin\">q?#.bin</a>\n"
            "</pre>\n");
  EXPECT_EQ(s_.Send("HEAD", "/static/").Header("Content-Length"),
            std::to_string(index.body.size()));

  // Locations are relative: "css/" resolved against "/static/css" gives "/static/css/". The query
  // is carried over behind the new slash.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {{"/static/css", "css/"}, {"/static/js?v=1&w=2", "js/?v=1&w=2"}, {"/static/.", "./"}};
  for (const auto& c : cases) {
    auto r = s_.Send("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location);
  }
}

TEST_F(StaticFiles, AnswersAnEmpty404ForBadOrUnknownNames) {
  // Only the root is listed, so a folder with its slash is not found. Names are judged after
  // decoding, which is why "%2e%2e" and "%2F" fare like plain dots and slashes. They are refused
  // rather than normalised: "css/../css/style.css" fails although it would lead to an existing
  // file.
  for (const char* target :
       {"/static/css/", "/static/js/", "/static/nothing.css", "/static/css/nothing.css",
        "/static//css/style.css", "/static/./css/style.css", "/static/css/./style.css",
        "/static/css/../css/style.css", "/static/../templates/login.html",
        "/static/%2e%2e/templates/login.html", "/static/%2E%2E%2Ftemplates%2Flogin.html",
        "/static/css%2F..%2Fjs%2Fdashboard.js", "/static/%ff.css", "/static/css/style.css/",
        "/static/templates/login.html"}) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "HEAD"}) {
      auto r = s_.Send(method, target);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Content-Length"), "0");
      EXPECT_FALSE(r.Header("Content-Type"));
    }
  }
  EXPECT_TRUE(s_.WaitForLog("| 404 |"));
}

TEST(StaticTree, TakesTheSubtreeOfTheBuiltInFiles) {
  auto sub = web::StaticTree::Sub(EmbeddedStatic(), "static");
  ASSERT_TRUE(sub.has_value());
  // Stops the test on null, because the next line dereferences the result.
  ASSERT_NE(sub->Lookup("css/style.css"), nullptr);
  EXPECT_EQ(sub->Lookup("css/style.css")->bytes,
            testenv::ReadFile(testenv::SourceDir() + "/static/css/style.css"));
  EXPECT_NE(sub->Lookup("js/dashboard.js"), nullptr);
  // Folders can be looked up as well as files.
  EXPECT_TRUE(sub->Lookup("css")->isDir);
  // Names are relative to the subtree, so its own folder name is no longer part of them.
  EXPECT_EQ(sub->Lookup("static"), nullptr);
  EXPECT_FALSE(web::StaticTree::Sub(EmbeddedStatic(), "../static").has_value());
  EXPECT_FALSE(web::StaticTree::Sub(EmbeddedStatic(), "/static").has_value());
}

TEST(IsValidTreeName, FollowsTheRulesForRelativeNames) {
  // "." alone names the root, and "..." is an ordinary name, since only elements that are exactly
  // "." or ".." are special.
  for (const char* ok : {".", "a", "css/style.css", "a/b/c", "...", ".hidden", "中文.txt"}) {
    EXPECT_TRUE(web::IsValidTreeName(ok)) << ok;
  }
  // Empty elements are refused at the start, middle and end, as are dot elements inside a longer
  // name. "\xff" is not valid UTF-8.
  for (const char* bad : {"", "/", "/a", "a/", "a//b", "./a", "a/.", "..", "a/../b", "\xff"}) {
    EXPECT_FALSE(web::IsValidTreeName(bad)) << bad;
  }
}

}  // namespace
