#include "session/middleware.h"

#include <any>
#include <memory>
#include <stdexcept>

namespace session {

namespace {

constexpr const char* kContextKey = "session.handle";

boost::asio::awaitable<void> runWithSession(const Store* store, web::Context& c) {
  web::Response& response = c.response;
  c.Set(kContextKey,
        std::make_shared<Session>(*store, c.request.headers, [&response](std::string v) {
          response.AddHeader("Set-Cookie", std::move(v));
        }));
  co_await c.Next();
  c.Set(kContextKey, std::any());
}

}  // namespace

web::Handler Middleware(const Store& store) {
  return [store = &store](web::Context& c) { return runWithSession(store, c); };
}

Session& Get(web::Context& c) {
  const std::any* value = c.Get(kContextKey);
  const auto* handle = value ? std::any_cast<std::shared_ptr<Session>>(value) : nullptr;
  if (!handle || !*handle) {
    throw std::logic_error("session::Get called without the session middleware");
  }
  return **handle;
}

}  // namespace session
