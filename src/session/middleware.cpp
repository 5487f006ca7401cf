#include "session/middleware.h"

#include <stdexcept>

namespace tessavi::session {

namespace {

boost::asio::awaitable<void> runWithSession(const Store* store, web::Context& c) {
  web::Response& response = c.response;
  // The handle lives in this frame while the rest of the chain runs.
  Session handle(*store, c.request.headers, [&response](std::string value) {
    response.AddHeader("Set-Cookie", std::move(value));
  });
  auto provided = c.Provide(&handle);
  co_await c.Next();
}

}  // namespace

web::Handler Middleware(const Store& store) {
  return [store = &store](web::Context& c) { return runWithSession(store, c); };
}

Session& Get(web::Context& c) {
  Session* handle = c.Find<Session>();
  if (handle == nullptr) {
    throw std::logic_error("session::Get called without the session middleware");
  }
  return *handle;
}

}  // namespace tessavi::session
