/*
 * Carries one request through its handler chain and gathers a single answer for it. Next() moves a
 * shared index along the chain, so a middleware wraps whatever runs after it, and Abort() pushes
 * that index past the end. Json() and Html() pass through Data(), as do Stream() and Page() after
 * their own checks, while Redirect() fills the response itself. The first of them to run sets
 * response.written, and later ones then leave the response as it is. Work left for after the
 * answer waits in a list that RunAfterWrite() empties.
 */
#include "web/context.h"

#include <stdexcept>

#include "web/http_util.h"
#include "web/templates.h"
#include "web/text.h"

namespace tessavi::web {

namespace {

// The policy of every page. Styles may be inline: tag colours are set in style attributes.
std::string contentSecurityPolicy(const Templates& templates) {
  std::string policy = "default-src 'self'; script-src 'self'";
  // The sources join the still open script-src list, so they must be added before the ";" that
  // starts style-src.
  for (const std::string& source : templates.InlineScriptSources()) {
    policy += ' ';
    policy += source;
  }
  policy +=
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; worker-src 'self'; "
      "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  return policy;
}

}  // namespace

std::stop_token Request::Departure() {
  if (watchDeparture) {
    // The callback is cleared before it is called, so the watch starts once at most. The token is
    // read afterwards because the callback is what sets it.
    std::exchange(watchDeparture, nullptr)();
  }
  return abandoned;
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (EqualsIgnoreAsciiCase(k, name)) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // The last pair has no "&" and leaves the rest empty, which ends the loop. For "a=1&b", the
    // first round takes "a=1" and leaves "b"; the second takes "b".
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Pairs holding ";" are refused, as are pairs with a broken escape.
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    auto k = DecodeQueryComponent(pair.substr(0, eq));
    if (!k || *k != key) {
      continue;
    }
    // A key without "=" is found with an empty value, not reported as absent. If the value cannot
    // be decoded, the search goes on to a later pair with the same key.
    auto v = DecodeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                               : pair.substr(eq + 1));
    if (v) {
      return v;
    }
  }
  return std::nullopt;
}

void Response::SetHeader(std::string name, std::string value) {
  // Drops every spelling of the name, so the new header takes its place at the end of the list.
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreAsciiCase(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (EqualsIgnoreAsciiCase(k, name)) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

Context::Context(Request& req, Response& resp, const HandlerChain& chain,
                 std::map<std::string, std::string, std::less<>> params)
    : request(req), response(resp), chain_(chain), params_(std::move(params)) {}

boost::asio::awaitable<void> Context::Next() {
  if (index_ >= chain_.size()) {
    co_return;
  }
  // The index moves on before the handler runs, so a Next() inside it reaches the following
  // handler. A second Next() from one middleware carries on from there and repeats nothing.
  const Handler& h = chain_[index_++];
  co_await h(*this);
}

std::string_view Context::Param(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string_view() : std::string_view(it->second);
}

void Context::provide(const std::type_info& type, void* object) {
  // Types are compared by value, since one type may have several type_info objects. A new object
  // replaces the earlier one of its type, and null only removes, which is how a Provision ends.
  std::erase_if(provided_, [&](const auto& entry) { return *entry.first == type; });
  if (object != nullptr) {
    provided_.emplace_back(&type, object);
  }
}

void* Context::find(const std::type_info& type) const {
  for (const auto& [t, object] : provided_) {
    if (*t == type) {
      return object;
    }
  }
  return nullptr;
}

void Context::Json(int status, std::string body) {
  Data(status, "application/json; charset=utf-8", std::move(body));
}

void Context::Html(int status, std::string body) {
  Data(status, "text/html; charset=utf-8", std::move(body));
}

void Context::Data(int status, std::string_view contentType, std::string body) {
  if (response.written) {
    return;
  }
  response.status = status;
  if (!response.Header("Content-Type")) {
    response.AddHeader("Content-Type", std::string(contentType));
  }
  response.body = std::move(body);
  // Both other body forms take precedence over the plain body when set, so they are cleared here.
  response.staticBody.reset();
  response.pieces = nullptr;
  response.written = true;
}

void Context::Stream(int status, std::string_view contentType, BodyPieces pieces) {
  if (response.written) {
    return;
  }
  // Data() clears the pieces, so they are attached after it. Without the check above, they would
  // be attached to an answer that was already set.
  Data(status, contentType, {});
  response.pieces = std::move(pieces);
}

void Context::Page(int status, std::string_view templateName,
                   std::initializer_list<TemplateValue> data) {
  // Both template checks come before the written check, so a wrong name throws even when an answer
  // exists.
  if (!templates_) {
    throw std::logic_error("no page templates are installed");
  }
  const Template* page = templates_->Find(templateName);
  if (!page) {
    throw std::logic_error("no page template named " + std::string(templateName));
  }
  if (response.written) {
    return;
  }
  // Scripts, styles, images and connections only from this server, plus the pages' own inline
  // scripts by hash; no other site may frame a page (its buttons change channels), nor learn
  // its address.
  response.SetHeader("Content-Security-Policy", contentSecurityPolicy(*templates_));
  response.SetHeader("X-Frame-Options", "DENY");
  response.SetHeader("Referrer-Policy", "same-origin");
  Html(status, page->Render(data));
}

void Context::Redirect(int status, std::string_view location) {
  if (response.written) {
    return;
  }
  response.status = status;
  // Read before the default type is added below; otherwise that default would look like the
  // handler's own and the GET body would be left out.
  const bool hadType = response.Header("Content-Type").has_value();
  response.SetHeader("Location", HexEscapeNonAscii(location));
  if (!hadType && (request.method == "GET" || request.method == "HEAD")) {
    response.AddHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (!hadType && request.method == "GET") {
    std::string body = "<a href=\"";
    body += HtmlEscape(location);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    response.body = std::move(body);
  } else {
    response.body.clear();
  }
  response.staticBody.reset();
  response.pieces = nullptr;
  response.written = true;
}

void Context::RunAfterWrite() {
  // The hooks are moved out first, so one that registers another hook does not change the list
  // being walked; the new hook waits for the next call.
  auto hooks = std::move(afterWrite_);
  afterWrite_.clear();
  for (auto& fn : hooks) {
    fn();
  }
}

}  // namespace tessavi::web
