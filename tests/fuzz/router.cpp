// The fuzz check of the route table and the static tree's names (targets.h).
#include "web/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/embed.h"
#include "reference.h"
#include "targets.h"
#include "web/engine.h"
#include "web/static_files.h"
#include "web/text.h"
using namespace tessavi;

namespace fuzz {

namespace {

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
};

// The service's route table (src/main.cpp).
constexpr RouteSpec kRoutes[] = {
    {"GET", "/static/*filepath"},
    {"HEAD", "/static/*filepath"},
    {"GET", "/"},
    {"GET", "/login"},
    {"POST", "/api/login"},
    {"GET", "/api/logout"},
    {"GET", "/dashboard"},
    {"GET", "/api/channels"},
    {"PUT", "/api/channel/:id/status"},
    {"GET", "/api/channel/:id/test"},
};

// Adds each route under its index in kRoutes, so a number from Find can be compared with
// Match::route and used to look the pattern up again. The router is built on first use and kept
// for the whole run.
const web::Router& routeTable() {
  static const auto* router = [] {
    auto* r = new web::Router;
    for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
      r->Add(kRoutes[i].method, kRoutes[i].pattern, i);
    }
    return r;
  }();
  return *router;
}

const web::StaticTree& staticTree() {
  static const auto* tree = new web::StaticTree(*web::StaticTree::Sub(EmbeddedStatic(), "static"));
  return *tree;
}

// "/a/b" as {"a", "b"}; "/" as {""}.
std::vector<std::string_view> segments(std::string_view path) {
  // Needs a path of at least one character, as substr(1) throws on an empty one; callers pass
  // paths that begin with "/". The views point into the path's text.
  return Split(path.substr(1), '/');
}

// The views in params point into the kRoutes patterns and the path that was matched, so a Match
// must not outlive that path's text.
struct Match {
  std::size_t route;
  std::vector<std::pair<std::string_view, std::string_view>> params;
};

// Matching written out plainly, one pattern after another.
std::vector<Match> matchesOf(std::string_view method, std::string_view path) {
  std::vector<Match> found;
  if (path.empty() || path[0] != '/') {
    return found;
  }
  auto got = segments(path);
  for (std::size_t r = 0; r < std::size(kRoutes); ++r) {
    if (kRoutes[r].method != method) {
      continue;
    }
    auto want = segments(kRoutes[r].pattern);
    Match m{r, {}};
    bool ok = true;
    for (std::size_t i = 0; ok && i < want.size(); ++i) {
      // A catch-all needs a segment to start at: /static does not match, while /static/ has an
      // empty second segment and matches with the value "/".
      if (want[i].starts_with('*')) {
        if (i >= got.size()) {
          ok = false;
          break;
        }
        // The rest of the path with its leading "/".
        std::size_t offset = static_cast<std::size_t>(got[i].data() - path.data()) - 1;
        // For /static/css/a.css the segment "css" starts at 8, so the offset is 7 and the value is
        // "/css/a.css". Both lists are then cut to the same length, so the size comparison after
        // the loop holds.
        m.params.emplace_back(want[i].substr(1), path.substr(offset));
        got.resize(i);
        want.resize(i);
        break;
      }
      if (i >= got.size()) {
        ok = false;
      } else if (want[i].starts_with(':')) {
        // An empty segment fills a parameter too, so a path with nothing between the two slashes
        // gives an empty id.
        m.params.emplace_back(want[i].substr(1), got[i]);
      } else {
        ok = want[i] == got[i];
      }
    }
    if (ok && want.size() == got.size()) {
      found.push_back(std::move(m));
    }
  }
  return found;
}

// Whether `path` walks the segments of some route of `method` up to a parameter segment that
// more of the route follows (/api/channel/5 for /api/channel/:id/test).
bool endsInsideRouteAtParameter(std::string_view method, std::string_view path) {
  auto got = segments(path);
  for (const auto& route : kRoutes) {
    if (route.method != method) {
      continue;
    }
    auto want = segments(route.pattern);
    // Split returns at least one part, so got.size() - 1 cannot wrap, and the size test before it
    // keeps the index inside want.
    if (want.size() <= got.size() || !want[got.size() - 1].starts_with(':')) {
      continue;
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < got.size(); ++i) {
      ok = !want[i].starts_with('*') && (want[i].starts_with(':') || want[i] == got[i]);
    }
    if (ok) {
      return true;
    }
  }
  return false;
}

// An empty last segment is allowed, since it is just a trailing slash: /a/ is clean, while a
// doubled slash inside the path or a segment ".." is not.
bool cleanPath(std::string_view path) {
  auto parts = segments(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if ((parts[i].empty() && !last) || parts[i] == "." || parts[i] == "..") {
      return false;
    }
  }
  return true;
}

Finding checkStaticName(std::string_view name) {
  auto parts = Split(name, '/');
  // The name "." stands for the root and is the one place where a dot segment is valid. An empty
  // name splits into one empty part and is expected to be invalid.
  bool expected = ValidUtf8(name) && (name == "." || std::ranges::none_of(parts, [](auto p) {
                                        return p.empty() || p == "." || p == "..";
                                      }));
  if (web::IsValidTreeName(name) != expected) {
    return fmt::format("tree name {} judged {}", Show(name), expected ? "invalid" : "valid");
  }
  const auto* entry = staticTree().Lookup(name);
  if (entry && (!expected || entry->name != name)) {
    return "the tree found " + Show(name);
  }
  return {};
}

}  // namespace

// Byte 0 picks the method, the low bit of byte 1 says whether a forwarded prefix comes first,
// ended by a newline, and the rest is the path. With '0' (48, 48 % 8 is 0) and '1' (odd), then
// "/p", a newline and "/login/", this is GET /login/ behind the prefix /p.
Finding Router(std::string_view data) {
  static constexpr std::string_view kMethods[] = {"GET",    "HEAD",    "POST",  "PUT",
                                                  "DELETE", "OPTIONS", "PATCH", "CONNECT"};
  if (data.size() < 2) {
    return {};
  }
  std::string_view method = kMethods[static_cast<unsigned char>(data[0]) % 8];
  bool withPrefix = data[1] & 1;
  data.remove_prefix(2);
  std::optional<std::string_view> prefix;
  if (withPrefix) {
    std::size_t newline = data.find('\n');
    prefix = data.substr(0, newline);
    data = newline == std::string_view::npos ? std::string_view() : data.substr(newline + 1);
  }
  std::string path = data.starts_with('/') ? std::string(data) : "/" + std::string(data);

  if (auto finding = checkStaticName(data)) {
    return finding;
  }

  const web::Router& router = routeTable();
  web::RouteParams params;
  auto found = router.Find(method, path, params);
  auto expected = matchesOf(method, path);
  if (expected.size() > 1) {
    return "the route table is ambiguous for " + Show(path);
  }
  if (found.has_value() != !expected.empty() || (found && *found != expected[0].route)) {
    return fmt::format("{} {} matched {} instead of {}", method, Show(path),
                       found ? std::to_string(*found) : "nothing",
                       expected.empty() ? "nothing" : std::to_string(expected[0].route));
  }
  if (found) {
    if (params.size() != expected[0].params.size()) {
      return "parameter count for " + Show(path);
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params.Name(i) != expected[0].params[i].first ||
          params.Value(i) != expected[0].params[i].second) {
        return fmt::format("parameter {} of {}", params.Name(i), Show(path));
      }
    }
    if (kRoutes[*found].pattern == "/static/*filepath") {
      std::string_view filepath = params.Get("filepath");
      // The route's value keeps its leading "/", which tree names lack: "/css/a.css" is checked as
      // "css/a.css", and "/" as the root ".".
      return checkStaticName(filepath == "/" ? std::string_view(".") : filepath.substr(1));
    }
    return {};
  }

  if (path.size() < 2) {
    return {};
  }
  std::string toggled = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
  bool recommends = router.RecommendsTrailingSlash(method, path);
  bool toggledMatches = !matchesOf(method, toggled).empty();
  // GET /api/channel/5/ is expected to be redirected although /api/channel/5 is no route itself,
  // because a GET route goes on after that parameter.
  bool parameterPrefix = path.ends_with('/') && endsInsideRouteAtParameter(method, toggled);
  if (recommends != (toggledMatches || parameterPrefix)) {
    return fmt::format("{} {}: trailing-slash redirect {}", method, Show(path),
                       recommends ? "recommended for nothing" : "missed");
  }
  if (!recommends) {
    return {};
  }

  std::string target = web::TrailingSlashTarget(path, prefix);
  // Relative only after a relative forwarded prefix, and never to another host or scheme.
  bool relative = !target.starts_with('/');
  // A browser reads two leading slashes as the start of a host, and a colon in the first segment
  // of a relative target as the end of a scheme.
  if (target.starts_with("//") || (relative && !prefix) ||
      (relative && target.substr(0, target.find('/')).find(':') != std::string::npos)) {
    return "a redirect that may leave the site: " + Show(target);
  }
  if (!cleanPath(relative ? "/" + target : target)) {
    return "a redirect to an unclean path: " + Show(target);
  }
  // Without a prefix, a clean path has to come back with just its last slash added or removed; for
  // an unclean one the target may differ more.
  if (!prefix && cleanPath(path) && target != toggled) {
    return fmt::format("redirect of {} to {}", Show(path), Show(target));
  }
  std::string location = web::EscapePath(target);
  bool plainAscii = std::ranges::all_of(location, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
  if (!plainAscii) {
    return "a Location with raw bytes: " + Show(location);
  }
  if (web::PercentDecodePath(location) != target) {
    return "a Location that reads back changed";
  }
  return {};
}

}  // namespace fuzz
