#include "common/shown_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownAddress, HidesThePasswordOfTheUserInformationOnly) {
  struct Case {
    std::string address;
    std::string shown;  // by ShownAddress
    std::string text;   // by ShownAddressText
  } cases[] = {
      {"http://user:pw@h/v1", "http://user:***@h/v1", "http://user:***@h/v1"},
      {"https://user:@h:8443/", "https://user:***@h:8443/", "https://user:***@h:8443/"},
      {"http://user@h/", "http://user@h/", "http://user@h/"},
      {"http://h:8080/v1", "http://h:8080/v1", "http://h:8080/v1"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "http://[::1]:8080/"},
      {"//user:pw@h/x", "//user:***@h/x", "//user:***@h/x"},
      {"h:8080", "h:8080", "h:8080"},
      {"", "", ""},
      // An "@" after the authority is no user information's end for an address that parses; the
      // text errs towards hiding.
      {"http://h:8080/a@b", "http://h:8080/a@b", "http://h:***@b"},
      {"http://u:pw@h/a@b?c@d", "http://u:***@h/a@b?c@d", "http://u:***@h/a@b?c@d"},
      // A password holding "/", "?" or "#" ends the authority early: only the text finds it.
      {"http://u:p/w@h/", "http://u:p/w@h/", "http://u:***@h/"},
      {"http://u:p#w@h/", "http://u:p#w@h/", "http://u:***@h/"},
      {"http://u:p?w@h/", "http://u:p?w@h/", "http://u:***@h/"},
      {"http://u:pw@[zz/", "http://u:***@[zz/", "http://u:***@[zz/"},
      {"a@b://x", "a@b://x", "a@b://x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(tessavi::ShownAddress(c.address), c.shown);
    EXPECT_EQ(tessavi::ShownAddressText(c.address), c.text);
  }
}

}  // namespace
