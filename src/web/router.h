#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Route matching: one tree per method over path segments. A pattern is a rooted path whose
// segments are literal, a one-segment parameter (":id") or, as the last segment, a catch-all
// ("*filepath", which takes the rest of the path with its leading "/").
namespace tessavi::web {

// The parameters of one match, as views into the matched path and the route's pattern.
class RouteParams {
 public:
  static constexpr std::size_t kMax = 4;

  std::size_t size() const { return size_; }
  std::string_view Name(std::size_t i) const { return items_[i].first; }
  std::string_view Value(std::size_t i) const { return items_[i].second; }
  // The value of `name`, or "" when the route has no such parameter.
  std::string_view Get(std::string_view name) const;

 private:
  friend class Router;
  std::array<std::pair<std::string_view, std::string_view>, kMax> items_{};
  std::size_t size_ = 0;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route; `id` is what Find() returns for it. A malformed pattern or a route that is
  // already there is a programming error (throws std::logic_error).
  void Add(std::string_view method, std::string_view pattern, std::size_t id);

  // The route of `method` matching the decoded `path`, filling `params`. Literal segments are
  // preferred to parameters, parameters to a catch-all.
  std::optional<std::size_t> Find(std::string_view method, std::string_view path,
                                  RouteParams& params) const;

  // Whether a route of `method` would match `path` with one trailing "/" removed or added, or
  // `path` ends in "/" after a parameter segment that more of some route follows
  // (GET /api/channel/5/ for /api/channel/:id/test). Callers leave out "/" and CONNECT.
  bool RecommendsTrailingSlash(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct Tree;
  const Tree* tree(std::string_view method) const;
  std::vector<std::unique_ptr<Tree>> trees_;
};

}  // namespace tessavi::web
