#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "session/codec.h"

namespace tessavi::session {

// The one cookie that carries a session.
inline constexpr std::string_view kCookieName = "channel_session";

// The session value that ties a sign-in to the account's password: a keyed tag of the stored
// password hash (CredentialTag). When the password changes, the tag no longer matches and the
// access gate refuses the session, on every instance that shares the key.
inline constexpr std::string_view kCredentialKey = "credential";
// A random value of each sign-in, so that two sign-ins within one second still get cookies of
// their own, and signing out one leaves the other.
inline constexpr std::string_view kSignInKey = "sign_in";

// Created once at start-up and shared read-only by all requests: the signing codec and the
// attributes of the cookies it writes.
class Store {
 public:
  static constexpr std::int64_t kMaxAge = CookieCodec::kMaxAge;

  explicit Store(std::string key, Clock clock = SystemClock);

  const CookieCodec& Codec() const { return codec_; }

  // The value of kCredentialKey for an account whose stored password hash is `passwordHash`.
  std::string CredentialTag(std::string_view passwordHash) const;
  // A new random value for kSignInKey (16 bytes, URL-safe base64).
  static std::string NewSignInId();
  // Whether `tag` is that value (compared in constant time).
  bool CredentialMatches(std::string_view passwordHash, std::string_view tag) const;

  // The Set-Cookie header value for a cookie: "<name>=<value>; Path=/; Expires=<now + 30 days as
  // an HTTP date>; Max-Age=2592000; HttpOnly; SameSite=Lax". HttpOnly and SameSite=Lax keep the
  // cookie from page scripts and from cross-site requests; the pages never read it.
  std::string SetCookieHeader(std::string_view name, std::string_view value) const;

 private:
  CookieCodec codec_;
};

// One request's session. It reads the request's cookie only at the first operation, decodes it
// at most once, and on a bad cookie goes on with an empty map after writing one process-log line
// "[sessions] ERROR! <reason>". Changes reach the browser only through Save().
class Session {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  // Receives the value of each Set-Cookie header that Save() produces.
  using SetCookieSink = std::function<void(std::string)>;

  // `requestHeaders` (names as sent, any letter case) must outlive the handle.
  Session(const Store& store, const HeaderList& requestHeaders, SetCookieSink setCookie);

  // The value stored under `key`, if any.
  std::optional<Value> Get(std::string_view key);
  // Stores the value and marks the session as written.
  void Set(std::string key, Value value);
  // Removes the key (present or not) and marks the session as written.
  void Delete(std::string_view key);
  // Deletes every key present; marks the session as written only when there was one.
  void Clear();
  // The signature of the request's cookie, when it passed its checks.
  std::optional<Signature> Signed();
  // When written: encodes the map, hands a Set-Cookie header to the sink and clears the mark.
  // Otherwise does nothing. On an encoding failure returns it and keeps the mark.
  Status Save();

 private:
  void load();

  const Store& store_;
  const HeaderList& requestHeaders_;
  SetCookieSink setCookie_;
  bool loaded_ = false;
  bool written_ = false;
  Values values_;
  std::optional<Signature> signature_;
};

// The value of the first cookie named `name` among the request's Cookie headers whose value is a
// valid cookie value (bytes 0x20 to 0x7e other than " ; and \, optionally wrapped in double
// quotes, which are removed); cookies with invalid values are passed over.
std::optional<std::string> FindCookie(const Session::HeaderList& headers, std::string_view name);

}  // namespace tessavi::session
