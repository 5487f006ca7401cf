/*
 * Stores routes as one tree of path segments per method and finds the route id for a path. Add
 * walks or creates a node per segment and puts the id on the last one; Find descends the same way
 * and backs out of branches that lead nowhere. Both cut paths with nextSegment, so patterns and
 * paths split alike. RecommendsTrailingSlash repeats the search with the final slash removed or
 * added. Lookups leave the trees unchanged.
 */
#include "web/router.h"

#include <stdexcept>

namespace tessavi::web {

// One position in a pattern. Its children are the literal segments, at most one parameter and at
// most one catch-all. RouteParams views the names stored here, so a match must not outlive the
// router; nodes are held by pointer and keep their address when `literals` grows.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::string paramName;  // non-empty when `param` is set
  std::unique_ptr<Node> param;
  std::string catchAllName;  // non-empty when a catch-all route hangs here
  std::optional<std::size_t> catchAllRoute;
  std::optional<std::size_t> route;  // a route ends at this node

  // A route ending at this very node does not count, only what can follow it.
  bool HasContinuation() const { return !literals.empty() || param || catchAllRoute; }
};

struct Router::Tree {
  std::string method;
  Node root;
};

namespace {

// Splits "/seg/rest" into "seg" and "/rest" (or "" when nothing follows).
std::pair<std::string_view, std::string_view> nextSegment(std::string_view remaining) {
  // The leading "/" is dropped unchecked, so `remaining` must not be empty. A final slash yields
  // one more, empty segment: "/a/" gives "a", then "". That keeps "/a" and "/a/" apart as routes.
  std::string_view rest = remaining.substr(1);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return {rest, std::string_view()};
  }
  return {rest.substr(0, slash), rest.substr(slash)};
}

}  // namespace

std::string_view RouteParams::Get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    // If a pattern uses a name twice, the first value is returned.
    if (items_[i].first == name) {
      return items_[i].second;
    }
  }
  return {};
}

// Defined here, where Tree is complete, because destroying the unique_ptrs in `trees_` needs the
// full type.
Router::Router() = default;
Router::~Router() = default;

const Router::Tree* Router::tree(std::string_view method) const {
  for (auto& t : trees_) {
    if (t->method == method) {
      return t.get();
    }
  }
  return nullptr;
}

void Router::Add(std::string_view method, std::string_view pattern, std::size_t id) {
  auto fail = [&](std::string_view why) {
    throw std::logic_error("route " + std::string(method) + " " + std::string(pattern) + ": " +
                           std::string(why));
  };
  if (pattern.empty() || pattern[0] != '/') {
    fail("the path must begin with \"/\"");
  }
  Tree* t = const_cast<Tree*>(tree(method));
  if (!t) {
    trees_.push_back(std::make_unique<Tree>());
    t = trees_.back().get();
    t->method = std::string(method);
  }
  Node* node = &t->root;
  // Counts parameters and the catch-all together. The limit enforced here is what keeps
  // matchBelow, which does not check, within the kMax items of RouteParams.
  std::size_t params = 0;
  std::string_view remaining = pattern;
  while (!remaining.empty()) {
    auto [seg, rest] = nextSegment(remaining);
    if (!seg.empty() && seg[0] == '*') {
      if (!rest.empty()) {
        fail("a catch-all must be the last segment");
      }
      if (seg.size() < 2) {
        fail("a catch-all needs a name");
      }
      // A node has room for one catch-all, so a second one is refused even under another name.
      if (node->catchAllRoute) {
        fail("the route exists already");
      }
      if (++params > RouteParams::kMax) {
        fail("too many parameters");
      }
      node->catchAllName = std::string(seg.substr(1));
      node->catchAllRoute = id;
      return;
    }
    if (!seg.empty() && seg[0] == ':') {
      if (seg.size() < 2) {
        fail("a parameter needs a name");
      }
      if (++params > RouteParams::kMax) {
        fail("too many parameters");
      }
      // Routes through the same position share one parameter node: "/a/:id" and "/a/:id/test" fit
      // together, while adding "/a/:name/x" throws.
      if (node->param && node->paramName != seg.substr(1)) {
        fail("conflicts with parameter :" + node->paramName);
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = std::string(seg.substr(1));
      }
      node = node->param.get();
    } else {
      // Refuses mixed segments such as "v:id", which would otherwise be stored as plain text.
      if (seg.find_first_of(":*") != std::string_view::npos) {
        fail("a parameter must be a whole segment");
      }
      Node* next = nullptr;
      for (auto& [literal, child] : node->literals) {
        if (literal == seg) {
          next = child.get();
        }
      }
      if (!next) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
    remaining = rest;
  }
  if (node->route) {
    fail("the route exists already");
  }
  node->route = id;
}

namespace {

// Depth-first match of `remaining` (empty, or beginning with "/") below `node`.
template <class Node>
std::optional<std::size_t> matchBelow(
    const Node& node, std::string_view remaining, RouteParams& params,
    std::array<std::pair<std::string_view, std::string_view>, RouteParams::kMax>& items,
    std::size_t& count) {
  // The path is used up: the result is this node's route, or nothing if the node is only a step
  // towards longer ones.
  if (remaining.empty()) {
    return node.route;
  }
  auto [seg, rest] = nextSegment(remaining);
  for (auto& [literal, child] : node.literals) {
    if (literal == seg) {
      // A literal that fails further down falls through to the parameter. With "/a/new/x" and
      // "/a/:id/y", the path "/a/new/y" enters "new", finds no "y" and then matches with id =
      // "new".
      if (auto id = matchBelow(*child, rest, params, items, count)) {
        return id;
      }
      // Add keeps literals unique within a node, so no later sibling can match.
      break;
    }
  }
  if (node.param) {
    std::size_t saved = count;
    // The value is a view into the caller's path, which must live as long as the parameters are
    // read.
    items[count++] = {node.paramName, seg};
    if (auto id = matchBelow(*node.param, rest, params, items, count)) {
      return id;
    }
    // Forgets what the failed branch recorded, so that a catch-all tried next takes the right
    // slot.
    count = saved;
  }
  if (node.catchAllRoute) {
    items[count++] = {node.catchAllName, remaining};
    return node.catchAllRoute;
  }
  return std::nullopt;
}

// Whether `remaining` can be walked to its end below `node`, ending at a node reached through a
// parameter segment that more of some route follows.
template <class Node>
bool endsInParamPrefix(const Node& node, std::string_view remaining, bool viaParam) {
  if (remaining.empty()) {
    // Only the last step counts. With the route "/api/channel/:id/test", "/api/channel/5"
    // qualifies, but "/api/channel" ends at a literal and does not.
    return viaParam && node.HasContinuation();
  }
  auto [seg, rest] = nextSegment(remaining);
  for (auto& [literal, child] : node.literals) {
    if (literal == seg && endsInParamPrefix(*child, rest, false)) {
      return true;
    }
  }
  return node.param && endsInParamPrefix(*node.param, rest, true);
}

}  // namespace

std::optional<std::size_t> Router::Find(std::string_view method, std::string_view path,
                                        RouteParams& params) const {
  // Cleared first, so a reused object holds no parameters of an earlier match when this one finds
  // nothing.
  params.size_ = 0;
  const Tree* t = tree(method);
  if (!t || path.empty() || path[0] != '/') {
    return std::nullopt;
  }
  // Passes the private members separately, since Router is the friend of RouteParams and the free
  // function is not.
  return matchBelow(t->root, path, params, params.items_, params.size_);
}

bool Router::RecommendsTrailingSlash(std::string_view method, std::string_view path) const {
  const Tree* t = tree(method);
  // Also leaves out "/", which would become an empty path without its slash.
  if (!t || path.size() < 2 || path[0] != '/') {
    return false;
  }
  RouteParams scratch;
  if (path.back() == '/') {
    std::string_view shorter = path.substr(0, path.size() - 1);
    if (Find(method, shorter, scratch)) {
      return true;
    }
    return endsInParamPrefix(t->root, shorter, false);
  }
  std::string longer(path);
  longer += '/';
  // The parameters found here view the local `longer`, so they are dropped and only the yes or no
  // is returned.
  return Find(method, longer, scratch).has_value();
}

}  // namespace tessavi::web
