#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tessavi::web {

class Context;
class Templates;

// Every element of a chain -- middleware and handlers alike -- is a coroutine over the context.
// A middleware calls `co_await c.Next()` to run the rest of the chain; returning without calling
// it (or calling Abort()) stops the chain.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;
using HandlerChain = std::vector<Handler>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A body made while it is written out: each call gives the next piece (valid until the next
// call), an empty one once the body is complete.
using BodyPieces = std::function<std::string_view()>;

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // raw request target, e.g. "/api/channel/5/test?model=x"
  std::string path;      // percent-decoded path, without the query
  std::string rawQuery;  // the query as sent, without "?"; empty when there is none
  std::string version;   // "HTTP/1.1"
  HeaderList headers;    // in arrival order, names as sent
  std::string body;
  std::string peer;  // peer address as "ip:port" ("[ip]:port" for IPv6)
  // Stopped by the server, on an I/O thread, when the client ends its side of the connection
  // (or resets it) while the request is handled: nobody will read the answer. Work queued for
  // the request may look at it, or register a std::stop_callback, and drop what only the answer
  // needed. The server watches the connection only for a request that asks (most answer at
  // once): the first call starts the watch; call it on the request's own executor.
  std::stop_token Departure();
  // Whether the client has gone (starts the watch too).
  bool Abandoned() { return Departure().stop_requested(); }

  // Set by the server: starts the watch and sets `abandoned`. Handlers use Departure().
  std::function<void()> watchDeparture;
  std::stop_token abandoned;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first occurrence of a query parameter, percent-decoded the way query strings are.
  std::optional<std::string> Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  HeaderList headers;  // written in this order
  std::string body;
  // A body that outlives the server (a built-in file); when set it is sent instead of `body`.
  std::optional<std::string_view> staticBody;
  // A body made piece by piece as the connection takes it; when set it is sent instead of
  // `body`: chunked to an HTTP/1.1 client, gathered whole (with its length) for an HTTP/1.0 one.
  BodyPieces pieces;
  bool written = false;  // an answer has been set; later answers are ignored

  void SetHeader(std::string name, std::string value);  // replaces headers of that name
  void AddHeader(std::string name, std::string value);  // appends
  std::optional<std::string_view> Header(std::string_view name) const;
  // The bytes that go out as the body (staticBody when set, else body).
  std::string_view Body() const { return staticBody ? *staticBody : std::string_view(body); }
};

// One value for a page template: absent values insert nothing.
struct TemplateValue {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The state of one request while its chain runs. Created by the server; handlers get a reference.
class Context {
 public:
  Context(Request& request, Response& response, const HandlerChain& chain,
          std::map<std::string, std::string, std::less<>> params);

  Request& request;
  Response& response;

  // Runs the remaining handlers of the chain.
  boost::asio::awaitable<void> Next();
  // Stops the chain: handlers after the current one do not run.
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }

  // Whether a route matched the request (false on the chain of the not-found answer).
  bool RouteFound() const { return routeFound_; }
  void SetRouteFound(bool found) { routeFound_ = found; }

  // A path parameter such as "id" or "filepath" ("" when the route has none of that name).
  std::string_view Param(std::string_view name) const;

  // Request-scoped objects, at most one of each type: an element of the chain provides one for
  // the elements after it, and they find it by its type. The object stays provided while the
  // returned guard lives: keep both in the providing coroutine's frame around `co_await Next()`.
  class Provision {
   public:
    Provision(Context& c, const std::type_info& type) : c_(c), type_(type) {}
    Provision(const Provision&) = delete;
    Provision& operator=(const Provision&) = delete;
    ~Provision() { c_.provide(type_, nullptr); }

   private:
    Context& c_;
    const std::type_info& type_;
  };
  template <class T>
  [[nodiscard]] Provision Provide(T* object) {
    provide(typeid(T), object);
    return Provision(*this, typeid(T));
  }
  template <class T>
  T* Find() const {
    return static_cast<T*>(find(typeid(T)));
  }

  // Answers. Each sets status, headers and body unless an answer was already set; the content
  // type is added only when no Content-Type header was set before.
  void Json(int status, std::string body);  // "application/json; charset=utf-8"
  void Html(int status, std::string body);  // "text/html; charset=utf-8"
  void Data(int status, std::string_view contentType, std::string body);
  // As Data, with a body that `pieces` makes while it is written (see Response::pieces), so
  // that a big answer is never held whole; an HTTP/1.1 HEAD request's answer never calls it.
  void Stream(int status, std::string_view contentType, BodyPieces pieces);
  // A page: the named template ("login.html") rendered with `data`, as Html() answers.
  // Asking for a template that does not exist is a programming error (throws).
  void Page(int status, std::string_view templateName, std::initializer_list<TemplateValue> data);
  // The one redirect form of the server: status, Location (non-ASCII percent-encoded),
  // for GET and HEAD the HTML content type, for GET the one-link HTML body.
  void Redirect(int status, std::string_view location);
  // Sets only the status of the answer (used by the not-found answer and the crash guard).
  void Status(int status) { response.status = status; }

  // Errors recorded while handling; the request log prints them as "Error #NN: ...".
  void RecordError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Runs `fn` after the answer has been written to the connection (or writing failed; the
  // failure is then among Errors()). The request logger writes its line from here.
  void AfterWrite(std::function<void()> fn) { afterWrite_.push_back(std::move(fn)); }
  void RunAfterWrite();

  // The page templates that Page() renders; set by the engine (tests may set their own).
  void SetTemplates(const Templates* templates) { templates_ = templates; }

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(1) << 40;
  const HandlerChain& chain_;
  std::size_t index_ = 0;  // next handler to run
  bool routeFound_ = false;
  std::map<std::string, std::string, std::less<>> params_;
  void provide(const std::type_info& type, void* object);
  void* find(const std::type_info& type) const;
  std::vector<std::pair<const std::type_info*, void*>> provided_;
  std::vector<std::string> errors_;
  std::vector<std::function<void()>> afterWrite_;
  const Templates* templates_ = nullptr;
};

}  // namespace tessavi::web
