// The fuzz check of request-body binding (targets.h).
#include "json/bind.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"
#include "targets.h"
using namespace tessavi;

namespace fuzz {

namespace {

struct StatusShape {
  std::int64_t Status = 0;
};
struct LoginShape {
  std::string Username;
  std::string Password;
};

// Looks at the raw text, so matches inside values or nested objects count too. The length is added
// on the left of the comparison because subtracting it from a shorter text would wrap around.
std::size_t countIgnoringCase(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    n += EqualsIgnoringAsciiCase(text.substr(i, word.size()), word);
  }
  return n;
}

// The members of `object` whose names match `field` without regard to ASCII case.
std::vector<const boost::json::value*> matching(const boost::json::object& object,
                                                std::string_view field) {
  // The pointers lead into the object and are good only while it lives.
  std::vector<const boost::json::value*> found;
  for (const auto& member : object) {
    if (EqualsIgnoringAsciiCase(member.key(), field)) {
      found.push_back(&member.value());
    }
  }
  return found;
}

}  // namespace

// Binds one body to both shapes, then parses it with Boost.JSON as a second opinion. The first
// broken property is returned as text, an empty finding means that all held.
Finding Bind(std::string_view body) {
  auto status = json::Bind<StatusShape>(body, json::Required("status", &StatusShape::Status));
  auto login = json::Bind<LoginShape>(body, json::Required("username", &LoginShape::Username),
                                      json::Required("password", &LoginShape::Password));
  if (status && status->Status == 0) {
    return "a bound status of 0 for " + Show(body);
  }
  if (login) {
    if (login->Username.empty() || login->Password.empty()) {
      return "a bound empty credential";
    }
    if (!ValidUtf8(login->Username) || !ValidUtf8(login->Password)) {
      return "a bound credential with invalid UTF-8 for " + Show(body);
    }
  }

  // Whatever binds has an object as its first JSON value.
  boost::json::error_code ec;
  auto lenient = BoostFirstValue(body, 100000, ec);
  // Uses ec from the call just above, before the stricter parse overwrites it. Bodies that
  // BoostCannotRead reports are excused.
  if ((status || login) && !(lenient && lenient->is_object()) && !BoostCannotRead(body, ec)) {
    return fmt::format("bound, but the first JSON value is no object ({}): {}", ec.message(),
                       Show(body));
  }

  // A first value that is plainly an object binds as its members say.
  auto strict = BoostFirstValue(body, 500, ec);
  if (!strict || !strict->is_object()) {
    return {};
  }
  const auto& object = strict->get_object();
  // Names spelled out once each, so no member hides behind a later one of the same name.
  bool plain = body.find('\\') == std::string_view::npos;

  auto statuses = matching(object, "status");
  // Null is let through, and one wrong value among several of the same name is enough:
  // {"status":1,"STATUS":"x"} must not bind. Fractions and numbers beyond 64-bit signed range are
  // wrong as well.
  bool wrongStatus =
      std::ranges::any_of(statuses, [](const auto* v) { return !v->is_null() && !v->is_int64(); });
  if (wrongStatus && status) {
    return "bound a status that is no integer: " + Show(body);
  }
  // Only here is a refusal a finding, so the case must be beyond doubt: no backslash, since an
  // escaped name would escape the count, and the word just once in the body. {"status":2} must
  // bind as 2; a 0 is left out because it must not bind.
  if (plain && countIgnoringCase(body, "status") == 1 && statuses.size() == 1 &&
      statuses[0]->is_int64() && statuses[0]->get_int64() != 0) {
    if (!status) {
      return fmt::format("refused a plain status ({}): {}", status.error().text, Show(body));
    }
    if (status->Status != statuses[0]->get_int64()) {
      return "bound another status: " + Show(body);
    }
  }

  auto usernames = matching(object, "username");
  auto passwords = matching(object, "password");
  auto notText = [](const auto* v) { return !v->is_null() && !v->is_string(); };
  if (login &&
      (std::ranges::any_of(usernames, notText) || std::ranges::any_of(passwords, notText))) {
    return "bound a credential that is no string: " + Show(body);
  }
  // An empty string is left out, as a bound empty credential is itself a finding.
  auto plainText = [&](std::string_view field, const auto& found) {
    return plain && countIgnoringCase(body, field) == 1 && found.size() == 1 &&
           found[0]->is_string() && !found[0]->get_string().empty();
  };
  if (plainText("username", usernames) && plainText("password", passwords)) {
    if (!login) {
      return fmt::format("refused plain credentials ({}): {}", login.error().text, Show(body));
    }
    // The reference text is repaired first, because invalid UTF-8 is expected to arrive replaced,
    // not to be refused.
    if (login->Username != ReplaceInvalidUtf8(usernames[0]->get_string()) ||
        login->Password != ReplaceInvalidUtf8(passwords[0]->get_string())) {
      return "bound other credentials: " + Show(body);
    }
  }
  return {};
}

}  // namespace fuzz
