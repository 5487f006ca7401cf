/*
 * Turns the request's Cookie headers into a map of session values and, on Save, the map back into
 * one Set-Cookie header. Each public operation of the handle calls load() first, so changes apply
 * on top of what the browser sent. The handle keeps its own map and flags without a lock, while
 * the store it refers to does the signing and the credential tags.
 */
#include "session/session.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/http_date.h"
#include "common/log_text.h"
#include "common/process_log.h"
#include "common/text.h"

namespace tessavi::session {

namespace {

bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A lone quote is too short to count as a wrapped value and then fails the byte check.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (char c : raw) {
    if (!validCookieValueByte(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return raw;
}

}  // namespace

std::optional<std::string> FindCookie(const Session::HeaderList& headers, std::string_view name) {
  for (const auto& [headerName, headerValue] : headers) {
    if (!EqualsIgnoreAsciiCase(headerName, "Cookie")) {
      continue;
    }
    std::string_view rest = headerValue;
    while (!rest.empty()) {
      std::size_t semicolon = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      std::size_t equals = part.find('=');
      if (equals == std::string_view::npos) {
        // A bare name is that cookie with an empty value.
        if (part == name) {
          return std::string();
        }
        continue;
      }
      // The split is at the first equals sign, so the padding at the end of a base64 value stays
      // part of the value.
      if (TrimBlanks(part.substr(0, equals)) != name) {
        continue;
      }
      if (auto value = cookieValue(part.substr(equals + 1))) {
        return std::string(*value);
      }
    }
  }
  return std::nullopt;
}

Store::Store(std::string key, Clock clock) : codec_(std::move(key), std::move(clock)) {}

std::string Store::SetCookieHeader(std::string_view name, std::string_view value) const {
  return fmt::format("{}={}; Path=/; Expires={}; Max-Age={}; HttpOnly; SameSite=Lax", name, value,
                     HttpDate(codec_.Now() + kMaxAge), kMaxAge);
}

std::string Store::CredentialTag(std::string_view passwordHash) const {
  return codec_.Tag("credential", passwordHash);
}

std::string Store::NewSignInId() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; on anything else the buffer must not be used as an id.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return CookieCodec::Base64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool Store::CredentialMatches(std::string_view passwordHash, std::string_view tag) const {
  std::string expected = CredentialTag(passwordHash);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return tag.size() == expected.size() &&
         CRYPTO_memcmp(tag.data(), expected.data(), expected.size()) == 0;
}

Session::Session(const Store& store, const HeaderList& requestHeaders, SetCookieSink setCookie)
    : store_(store), requestHeaders_(requestHeaders), setCookie_(std::move(setCookie)) {}

void Session::load() {
  if (loaded_) {
    return;
  }
  // Set before decoding, so a missing or bad cookie is not looked up or logged again by later
  // operations.
  loaded_ = true;
  auto cookie = FindCookie(requestHeaders_, kCookieName);
  if (!cookie) {
    return;
  }
  Signature signature;
  auto decoded = store_.Codec().Decode(kCookieName, *cookie, &signature);
  if (!decoded) {
    ProcessLog(fmt::format("[sessions] ERROR! {}", LogSafe(decoded.error().text)));
    return;
  }
  // Values and signature are taken over only after a successful decode; Set, Delete and Save leave
  // the signature alone, so it keeps describing the cookie that came in.
  values_ = std::move(*decoded);
  signature_ = std::move(signature);
}

std::optional<Signature> Session::Signed() {
  load();
  return signature_;
}

std::optional<Value> Session::Get(std::string_view key) {
  load();
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void Session::Set(std::string key, Value value) {
  load();
  values_.insert_or_assign(std::move(key), std::move(value));
  written_ = true;
}

void Session::Delete(std::string_view key) {
  load();
  if (auto it = values_.find(key); it != values_.end()) {
    values_.erase(it);
  }
  written_ = true;
}

void Session::Clear() {
  load();
  // Delete gets a view into the very key it erases, which works because it looks the key up before
  // erasing and does not use the view afterwards.
  while (!values_.empty()) {
    Delete(values_.begin()->first);
  }
}

Status Session::Save() {
  load();
  if (!written_) {
    return {};
  }
  // An emptied map is encoded like any other, so saving after Clear replaces the cookie with a
  // signed empty session.
  auto value = store_.Codec().Encode(kCookieName, values_);
  if (!value) {
    return std::unexpected(value.error());
  }
  setCookie_(store_.SetCookieHeader(kCookieName, *value));
  // Cleared only after the sink has returned; a second Save without further changes sends nothing.
  written_ = false;
  return {};
}

}  // namespace tessavi::session
