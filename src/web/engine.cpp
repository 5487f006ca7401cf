/*
 * Registers routes with their middleware and serves requests against them. Registration copies a
 * group's middleware, appends the handler and stores the resulting chain under an id that the
 * router returns on a match. Serve() takes one of three paths: the matched chain, a trailing-slash
 * redirect without middleware, or the global chain for an unknown path. Each path writes the
 * response before the observer is told. Routes, middleware and observer must be in place before
 * serving, since serving reads them without locks.
 */
#include "web/engine.h"

#include <fmt/format.h>

#include "web/crash_guard.h"
#include "web/http_util.h"
#include "web/request_log.h"
#include "web/text.h"

namespace tessavi::web {

namespace {

std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) {
    return std::string(base);
  }
  std::string joined = CleanPath(std::string(base) + "/" + std::string(relative));
  // Puts back a trailing slash that cleaning removed, because a path with the slash and one
  // without it are different routes.
  if (relative.back() == '/' && joined.back() != '/') {
    joined += '/';
  }
  return joined;
}

}  // namespace

// ---- RouteGroup ----------------------------------------------------------------------------

RouteGroup::RouteGroup(Engine* engine, std::string base, HandlerChain handlers)
    : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

void RouteGroup::Use(Handler middleware) {
  handlers_.push_back(std::move(middleware));
}

RouteGroup RouteGroup::Group(std::string_view relativePath) const {
  // The child gets a copy of the middleware, so a later Use() on the parent does not reach it.
  return RouteGroup(engine_, joinPaths(base_, relativePath), handlers_);
}

void RouteGroup::Handle(std::string_view method, std::string_view relativePath,
                        std::string_view name, Handler handler, BodyLimit body) {
  // Copying fixes the chain at this moment, and the handler goes last so that the group's
  // middleware runs around it.
  HandlerChain chain = handlers_;
  chain.push_back(std::move(handler));
  engine_->addRoute(method, joinPaths(base_, relativePath), name, std::move(chain), body);
}

void RouteGroup::Get(std::string_view p, std::string_view n, Handler h) {
  Handle("GET", p, n, std::move(h));
}
void RouteGroup::Head(std::string_view p, std::string_view n, Handler h) {
  Handle("HEAD", p, n, std::move(h));
}
void RouteGroup::Post(std::string_view p, std::string_view n, Handler h, BodyLimit body) {
  Handle("POST", p, n, std::move(h), body);
}
void RouteGroup::Put(std::string_view p, std::string_view n, Handler h, BodyLimit body) {
  Handle("PUT", p, n, std::move(h), body);
}

// ---- Engine --------------------------------------------------------------------------------

Engine::Engine() : root_(this, "/", {}) {}

std::unique_ptr<Engine> Engine::Default(std::vector<IpRange> trustedProxies) {
  auto engine = std::make_unique<Engine>();
  // Must be read before the list is moved into the logger below.
  engine->trustsProxies_ = !trustedProxies.empty();
  DebugLine("[WARNING] Creating an engine with the request logger and crash guard attached.");
  DebugLine(
      "[WARNING] Running in verbose mode: routes, redirects and listening details are written "
      "to standard output.");
  // The logger comes first and so encloses the crash guard: when its Next() returns after a
  // failure, the guard has already set the 500.
  engine->Use(RequestLogger(std::move(trustedProxies)));
  engine->Use(CrashGuard());
  return engine;
}

void Engine::Use(Handler middleware) {
  root_.Use(std::move(middleware));
}
RouteGroup Engine::Group(std::string_view relativePath) {
  return root_.Group(relativePath);
}
void Engine::Handle(std::string_view m, std::string_view p, std::string_view n, Handler h,
                    BodyLimit body) {
  root_.Handle(m, p, n, std::move(h), body);
}
void Engine::Get(std::string_view p, std::string_view n, Handler h) {
  root_.Get(p, n, std::move(h));
}
void Engine::Head(std::string_view p, std::string_view n, Handler h) {
  root_.Head(p, n, std::move(h));
}
void Engine::Post(std::string_view p, std::string_view n, Handler h, BodyLimit body) {
  root_.Post(p, n, std::move(h), body);
}
void Engine::Put(std::string_view p, std::string_view n, Handler h, BodyLimit body) {
  root_.Put(p, n, std::move(h), body);
}

BodyLimit Engine::BodyLimitFor(std::string_view method, std::string_view path) const {
  RouteParams found;
  // The same lookup as in Serve(), so the limit belongs to the route that will run. The captured
  // parameters are not needed here.
  if (auto id = router_.Find(method, path, found)) {
    return routes_[*id]->body;
  }
  return {};
}

void Engine::addRoute(std::string_view method, std::string path, std::string_view name,
                      HandlerChain chain, BodyLimit body) {
  // The id is the index the route is about to get in `routes_`, so this call and the push_back
  // below must stay paired. If Add throws, nothing is appended and the existing ids still match.
  router_.Add(method, path, routes_.size());
  if (verbose_) {
    DebugLine(fmt::format("{:<6} {:<25} --> {} ({} handlers)", method, path, name, chain.size()));
  }
  routes_.push_back(std::make_unique<Route>(
      Route{std::string(method), std::move(path), std::string(name), std::move(chain), body}));
}

boost::asio::awaitable<void> Engine::Serve(Request& request, Response& response,
                                           const WriteFn& write) const {
  const auto start = std::chrono::steady_clock::now();
  // Reads the status when called, not when defined, so it must run after the chain and the write.
  // It passes the route's pattern instead of the requested path.
  auto observe = [&](std::string_view route) {
    if (observer_) {
      observer_(Observation{route, request.method, response.status,
                            std::chrono::steady_clock::now() - start});
    }
  };
  RouteParams found;
  if (auto id = router_.Find(request.method, request.path, found)) {
    std::map<std::string, std::string, std::less<>> params;
    for (std::size_t i = 0; i < found.size(); ++i) {
      params.emplace(found.Name(i), found.Value(i));
    }
    Context c(request, response, routes_[*id]->chain, std::move(params));
    c.SetRouteFound(true);
    c.SetTemplates(&templates_);
    // An exception leaving the chain also leaves Serve(), skipping the write, the hooks and the
    // observer; the crash guard prevents this for the elements behind it.
    co_await c.Next();
    Status written = co_await write();
    if (!written) {
      // Recorded before the hooks run, so that the request logger can include the write failure in
      // its line.
      c.RecordError(written.error().text);
    }
    c.RunAfterWrite();
    observe(routes_[*id]->path);
    co_return;
  }

  if (request.method != "CONNECT" && request.path != "/" &&
      router_.RecommendsTrailingSlash(request.method, request.path)) {
    std::string target = TrailingSlashTarget(request.path, request.Header("X-Forwarded-Prefix"));
    // The path was decoded on arrival and must be escaped again, whereas the raw query is still as
    // sent and is appended unchanged.
    std::string location = EscapePath(target);
    if (!request.rawQuery.empty()) {
      location += "?" + request.rawQuery;
    }
    // Clients may turn a redirected POST into a GET on 301; 307 makes them repeat the method and
    // body.
    const int status = request.method == "GET" ? 301 : 307;
    if (verbose_) {
      DebugLine(fmt::format("redirecting request {}: {} --> {}", status, target, location));
    }
    Context c(request, response, emptyChain_, {});
    c.Redirect(status, location);
    co_await write();
    observe("");
    co_return;
  }

  Context c(request, response, root_.handlers_, {});
  c.SetTemplates(&templates_);
  // Set before the chain so that middleware sees 404. The default text is added only if no element
  // answered or changed the status.
  response.status = 404;
  co_await c.Next();
  if (!response.written && response.status == 404) {
    response.SetHeader("Content-Type", "text/plain");
    response.body = "404 page not found";
  }
  response.written = true;
  Status written = co_await write();
  if (!written) {
    c.RecordError(written.error().text);
  }
  c.RunAfterWrite();
  observe("");
}

std::string TrailingSlashTarget(std::string_view path,
                                std::optional<std::string_view> forwardedPrefix) {
  std::string p(path);
  if (forwardedPrefix) {
    std::string prefix = CleanPath(*forwardedPrefix);
    if (prefix != ".") {
      std::string safe;
      for (char c : prefix) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '-';
        // Dropped characters can bring two slashes together, so a slash after a slash is skipped:
        // "/a/@/b" becomes "/a/b".
        if (keep && !(c == '/' && !safe.empty() && safe.back() == '/')) {
          safe += c;
        }
      }
      p = safe + "/" + p;
    }
  }
  // A lone "/" is not stripped, since that would leave an empty path. With prefix "/app", the path
  // "/users/" is joined as "/app//users/", loses its last slash here and is cleaned to
  // "/app/users".
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p += '/';
  }
  // The joins above may leave "//" (or worse); the target is always a clean path.
  const bool trailing = p.back() == '/';
  std::string clean = CleanPath(p);
  // Cleaning may drop the slash just added, and without it "/users" would redirect to itself.
  if (trailing && clean.back() != '/') {
    clean += '/';
  }
  return clean;
}

}  // namespace tessavi::web
