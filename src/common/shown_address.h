#pragma once

#include <string>
#include <string_view>

// The one home of the password masking of addresses: every message, log line and API answer
// that shows an upstream's address shows it through these.
namespace tessavi {

// An address that parses as a URL, as it is shown: a password in the user information of its
// authority (what follows the first ":" before the "@" that ends it) replaced by "***".
std::string ShownAddress(std::string_view address);

// Any text meant as an address (one that may not parse, as a base URL stored by anyone), as it
// is shown: as ShownAddress when the authority holds an "@"; otherwise what stands between "://"
// and the last "@" of the text is taken for user information, and what follows its first ":" is
// replaced by "***". A password may hold characters ("/", "?", "#") that end the authority
// early, so this errs towards hiding.
std::string ShownAddressText(std::string_view text);

}  // namespace tessavi
