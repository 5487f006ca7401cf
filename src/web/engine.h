#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ip.h"
#include "web/context.h"
#include "web/router.h"
#include "web/templates.h"

namespace tessavi::web {

class Engine;

// What a route takes as a request body: nothing (the default: a body of up to 64 KiB sent anyway
// is read and dropped, a larger one ends the connection after the answer), or at most `bytes`
// (more is answered 413).
struct BodyLimit {
  std::size_t bytes = 0;
};

// A set of routes under one base path sharing middleware. The group's chain is fixed when a
// route is registered: add middleware before the routes it should guard.
class RouteGroup {
 public:
  // Appends middleware to the chains of routes registered on this group from now on.
  void Use(Handler middleware);
  // A child group under `relativePath` that starts with this group's middleware.
  RouteGroup Group(std::string_view relativePath) const;

  // Registers `handler` for `method` on `relativePath` (":id" one segment, "*filepath" the
  // rest); `name` is what the verbose route line shows.
  void Handle(std::string_view method, std::string_view relativePath, std::string_view name,
              Handler handler, BodyLimit body = {});
  void Get(std::string_view path, std::string_view name, Handler h);
  void Head(std::string_view path, std::string_view name, Handler h);
  void Post(std::string_view path, std::string_view name, Handler h, BodyLimit body = {});
  void Put(std::string_view path, std::string_view name, Handler h, BodyLimit body = {});

 private:
  friend class Engine;
  RouteGroup(Engine* engine, std::string base, HandlerChain handlers);
  Engine* engine_;
  std::string base_;
  HandlerChain handlers_;
};

// The web layer's dispatcher: global middleware, the route table and the answers for unknown
// paths. Built once at start-up, then only read (shared by every I/O thread).
class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // An engine with the request logger and the crash guard attached (and the verbose warnings
  // that say so). The request log takes client addresses from forwarding headers only when the
  // peer is one of `trustedProxies`.
  static std::unique_ptr<Engine> Default(std::vector<IpRange> trustedProxies = {});

  // Global middleware: runs on every route registered afterwards and on the not-found answer.
  void Use(Handler middleware);
  RouteGroup Group(std::string_view relativePath);
  void Handle(std::string_view method, std::string_view path, std::string_view name, Handler h,
              BodyLimit body = {});
  void Get(std::string_view path, std::string_view name, Handler h);
  void Head(std::string_view path, std::string_view name, Handler h);
  void Post(std::string_view path, std::string_view name, Handler h, BodyLimit body = {});
  void Put(std::string_view path, std::string_view name, Handler h, BodyLimit body = {});

  // The body the route of `method` and the decoded `path` takes (bytes 0 when it takes none, or
  // when no route matches).
  BodyLimit BodyLimitFor(std::string_view method, std::string_view path) const;

  // The page templates that Context::Page renders.
  void SetTemplates(Templates templates) { templates_ = std::move(templates); }

  // Whether start-up, route and redirect lines are written (on by default).
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  bool Verbose() const { return verbose_; }
  // Whether the request logger was given proxies whose forwarding headers it believes.
  bool TrustsProxies() const { return trustsProxies_; }

  // What the engine saw of one request once its answer was written, for figures: the matched
  // route's pattern ("" when none matched), the method, the status and the time from the start
  // of handling to the end of writing.
  struct Observation {
    std::string_view route;
    std::string_view method;
    int status = 0;
    std::chrono::nanoseconds latency{0};
  };
  using Observer = std::function<void(const Observation&)>;
  // Called for every request the engine serves, on the thread that served it; set before serving.
  void Observe(Observer observer) { observer_ = std::move(observer); }

  // Writes the answer to the connection; an error means the write failed.
  using WriteFn = std::function<boost::asio::awaitable<Status>()>;

  // Handles one request that has been read completely: runs the matching route's chain (or
  // answers a trailing-slash redirect, or the not-found answer through the global chain), then
  // calls `write`, then the context's AfterWrite hooks.
  boost::asio::awaitable<void> Serve(Request& request, Response& response,
                                     const WriteFn& write) const;

 private:
  friend class RouteGroup;
  struct Route {
    std::string method;
    std::string path;
    std::string name;
    HandlerChain chain;
    BodyLimit body;
  };
  void addRoute(std::string_view method, std::string path, std::string_view name,
                HandlerChain chain, BodyLimit body);

  RouteGroup root_;
  const HandlerChain emptyChain_;  // the chain of a trailing-slash redirect: none
  Router router_;
  std::vector<std::unique_ptr<Route>> routes_;
  Templates templates_;
  bool verbose_ = true;
  bool trustsProxies_ = false;
  Observer observer_;
};

// Where a trailing-slash redirect sends `path`: the path with its trailing "/" removed or added,
// after the cleaned X-Forwarded-Prefix when one is given (letters, digits, "/" and "-" kept,
// runs of "/" made one), and the whole cleaned as a path (a trailing "/" kept). Unescaped.
std::string TrailingSlashTarget(std::string_view path,
                                std::optional<std::string_view> forwardedPrefix);

}  // namespace tessavi::web
