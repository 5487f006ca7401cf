/*
 * Checks password::VerifyBcrypt against hashes that the system's crypt library computes during the
 * run, and then password::DummyHash and the coroutine interface of password::Verifier.
 * randomSetting supplies a salt at the cheap cost 4, libraryHash turns it into a stored value, and
 * the tests alter that text or the candidate password before verifying. The Verifier tests start
 * coroutines on an io_context that the test's own thread runs, and read the results only after
 * run() has returned.
 */
#include "password/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "password/verify.h"

using namespace tessavi;

namespace {

// The characters stand in the order of their six-bit values, so a character's index is its value;
// the case with stray low bits calculates with that.
constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A fresh random $2b$ setting of cost 4, e.g. "$2b$04$" + 22 salt characters.
std::string randomSetting() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null pointer and length 0 for the random bytes, the library draws them from the system
  // itself.
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting)) {
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  return setting;
}

// The library's own hash of `password` for `setting` (version prefix included).
std::string libraryHash(const std::string& password, const std::string& setting) {
  // crypt_data is a large work area, so it lives on the heap, and make_unique zeroes it as
  // crypt_rn needs before first use. The password is passed as a C string and ends at its first
  // NUL, so this helper cannot hash one that contains a NUL.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (!out) {
    throw std::runtime_error("crypt_rn refused " + setting);
  }
  return out;
}

// Swaps the four bytes "$2b$" for another version and leaves cost, salt and hash alone, so the
// text claims a version it was not computed under. With "$2$" a 60-byte hash becomes 59 bytes
// long. It works on bare settings too.
std::string withPrefix(std::string_view prefix, const std::string& b2bHash) {
  return std::string(prefix) + b2bHash.substr(4);
}

TEST(Bcrypt, VersionsTwoATwoBTwoYAndTwoVerifyAlike) {
  // Cuts off the seven bytes "$2b$04$" and leaves the salt, so the same salt is used under each
  // version.
  std::string salt = randomSetting().substr(7);
  for (std::string prefix : {"$2a$", "$2b$", "$2y$"}) {
    std::string stored = libraryHash("correct horse", prefix + "04$" + salt);
    EXPECT_TRUE(password::VerifyBcrypt(stored, "correct horse")) << stored;
    EXPECT_FALSE(password::VerifyBcrypt(stored, "correct horsE")) << stored;
  }
  // "$2$" (no minor version, 59 bytes) is not computed by the library but verifies all the same.
  std::string b2b = libraryHash("correct horse", "$2b$04$" + salt);
  std::string noMinor = withPrefix("$2$", b2b);
  ASSERT_EQ(noMinor.size(), 59u);
  EXPECT_TRUE(password::VerifyBcrypt(noMinor, "correct horse"));
  EXPECT_FALSE(password::VerifyBcrypt(noMinor, "correct horsE"));
}

TEST(Bcrypt, TwoAHashesAreCheckedWithTheStandardAlgorithm) {
  // For a few passwords with 8-bit bytes the library's own $2a$ mode adds a countermeasure and
  // computes something else than the standard algorithm, which other programs write under $2a$.
  const std::string password = "\xFF\xFF\xA3";
  std::string setting = randomSetting();
  std::string standard = libraryHash(password, setting);
  for (std::string prefix : {"$2a$", "$2y$", "$2b$"}) {
    EXPECT_TRUE(password::VerifyBcrypt(withPrefix(prefix, standard), password)) << prefix;
    EXPECT_FALSE(password::VerifyBcrypt(withPrefix(prefix, standard), "\xFF\xFF")) << prefix;
  }
  std::string countermeasure = libraryHash(password, withPrefix("$2a$", setting));
  // The hash value starts at byte 29, after 7 bytes of version and cost and 22 of salt. Comparing
  // whole texts would prove nothing, since their prefixes differ anyway.
  EXPECT_NE(countermeasure.substr(29), standard.substr(29));
  EXPECT_FALSE(password::VerifyBcrypt(countermeasure, password));
  // Ordinary non-ASCII passwords come out the same either way.
  std::string chinese = libraryHash("密码", withPrefix("$2a$", setting));
  EXPECT_TRUE(password::VerifyBcrypt(chinese, "密码"));
}

struct StoredCase {
  const char* what;
  std::function<std::string(const std::string&)> mutate;  // applied to a $2b$ hash of "secret"
  bool verifies;
};

void PrintTo(const StoredCase& c, std::ostream* os) {
  *os << c.what;
}

class StoredValue : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredValue, FollowsTheAcceptanceRules) {
  std::string good = libraryHash("secret", randomSetting());
  std::string stored = GetParam().mutate(good);
  EXPECT_EQ(password::VerifyBcrypt(stored, "secret"), GetParam().verifies) << stored;
  // The wrong password must fail for the accepted alterations too, so leniency about the text
  // never becomes leniency about the password.
  EXPECT_FALSE(password::VerifyBcrypt(stored, "secreT")) << stored;
}

std::string replaceAt(std::string s, std::size_t at, char c) {
  s[at] = c;
  return s;
}

// In a 60-byte hash, byte 1 is the major version, byte 2 the minor, bytes 4 and 5 the cost, bytes
// 7 to 28 the salt and bytes 29 to 59 the hash value. Cutting to 59 bytes is long enough for the
// "$2$" form, but here it leaves 30 characters of hash value instead of 31 and must fail.
INSTANTIATE_TEST_SUITE_P(
    Bcrypt, StoredValue,
    ::testing::Values(
        StoredCase{"as written", [](const std::string& h) { return h; }, true},
        StoredCase{"trailing blanks", [](const std::string& h) { return h + "   "; }, true},
        StoredCase{"trailing characters", [](const std::string& h) { return h + "xyz$"; }, true},
        StoredCase{"any minor version", [](const std::string& h) { return replaceAt(h, 2, 'x'); },
                   true},
        StoredCase{"byte closing the version not examined",
                   [](const std::string& h) { return replaceAt(h, 3, '#'); }, true},
        StoredCase{"byte after the cost not examined",
                   [](const std::string& h) { return replaceAt(h, 6, '!'); }, true},
        StoredCase{"major version below 2",
                   [](const std::string& h) { return replaceAt(h, 1, '1'); }, true},
        StoredCase{"salt's last character with stray low bits",
                   [](const std::string& h) {
                     // 22 characters carry 132 bits but a salt has 128, so the low four bits of
                     // the last character are spare. The OR sets them all and stays within the 64
                     // characters: O, index 16, becomes d, index 31. Verification must ignore
                     // them.
                     std::size_t index = kAlphabet.find(h[28]);
                     return replaceAt(h, 28, kAlphabet[index | 0x0F]);
                   },
                   true},
        StoredCase{"major version above 2",
                   [](const std::string& h) { return replaceAt(h, 1, '3'); }, false},
        StoredCase{"first byte not $", [](const std::string& h) { return replaceAt(h, 0, '#'); },
                   false},
        StoredCase{"cost 03",
                   [](const std::string& h) { return h.substr(0, 4) + "03" + h.substr(6); }, false},
        StoredCase{"cost 32",
                   [](const std::string& h) { return h.substr(0, 4) + "32" + h.substr(6); }, false},
        StoredCase{"cost not decimal", [](const std::string& h) { return replaceAt(h, 5, 'a'); },
                   false},
        StoredCase{"bad salt character", [](const std::string& h) { return replaceAt(h, 10, '+'); },
                   false},
        StoredCase{"shorter than 59 bytes", [](const std::string& h) { return h.substr(0, 58); },
                   false},
        StoredCase{"hash value of 30 characters",
                   [](const std::string& h) { return h.substr(0, 59); }, false},
        StoredCase{"hash value altered",
                   [](const std::string& h) { return replaceAt(h, 40, h[40] == 'A' ? 'B' : 'A'); },
                   false},
        StoredCase{"empty", [](const std::string&) { return std::string(); }, false}));

TEST(Bcrypt, OnlyTheFirstSeventyTwoBytesCount) {
  std::string seventyTwo;
  for (int i = 0; i < 72; ++i) {
    seventyTwo += static_cast<char>('a' + i % 26);
  }
  std::string stored = libraryHash(seventyTwo, randomSetting());
  EXPECT_TRUE(password::VerifyBcrypt(stored, seventyTwo));
  EXPECT_TRUE(password::VerifyBcrypt(stored, seventyTwo + "12345678"));             // 80 bytes
  EXPECT_TRUE(password::VerifyBcrypt(stored, seventyTwo + std::string(600, 'z')));  // 672 bytes
  // These two show that the limit is not below 72: dropping the last byte, or changing it from t
  // (71 % 26 = 19) to an exclamation mark, must break the match.
  EXPECT_FALSE(password::VerifyBcrypt(stored, seventyTwo.substr(0, 71)));
  EXPECT_FALSE(password::VerifyBcrypt(stored, seventyTwo.substr(0, 71) + "!"));
  // A NUL byte beyond the 72 does not count either.
  EXPECT_TRUE(password::VerifyBcrypt(stored, seventyTwo + std::string("\0x", 2)));
}

TEST(Bcrypt, CandidateWithNulByteNeverMatches) {
  std::string stored = libraryHash("ab", randomSetting());
  EXPECT_TRUE(password::VerifyBcrypt(stored, "ab"));
  // Passed on as a C string, this candidate would be cut to "ab" and match. The same holds below
  // for the single NUL, which would read as the empty password.
  EXPECT_FALSE(password::VerifyBcrypt(stored, std::string("ab\0cd", 5)));
  EXPECT_FALSE(password::VerifyBcrypt(stored, std::string("ab\0", 3)));
  std::string emptyStored = libraryHash("", randomSetting());
  EXPECT_TRUE(password::VerifyBcrypt(emptyStored, ""));
  EXPECT_FALSE(password::VerifyBcrypt(emptyStored, std::string(1, '\0')));
}

TEST(Bcrypt, DummyHashIsAWellFormedHashOfTheGivenCost) {
  for (int cost : {4, 10}) {
    std::string dummy = password::DummyHash(cost);
    // 7 bytes of version and cost, 22 of salt and 31 of hash value.
    EXPECT_EQ(dummy.size(), 60u);
    EXPECT_EQ(dummy.substr(0, 7), cost == 4 ? "$2b$04$" : "$2b$10$");
    // The library takes it as a setting, so verifying against it runs the full computation.
    EXPECT_NO_THROW(libraryHash("x", dummy.substr(0, 29)));
  }
  // A cost of 2 is raised to 4, the lowest that bcrypt allows.
  EXPECT_EQ(password::DummyHash(2).substr(0, 7), "$2b$04$");
  EXPECT_FALSE(password::VerifyBcrypt(password::DummyHash(4), "secret"));
}

TEST(Verify, RunsOnThePoolAndResumesOnTheCallersThread) {
  std::string stored = libraryHash("secret", randomSetting());
  boost::asio::io_context io;
  using Verdict = password::Verifier::Verdict;
  std::vector<Verdict> results;
  // A default id equals that of no running thread, so the check below also fails if the coroutine
  // never reaches its end.
  std::thread::id resumedOn;
  password::Verifier verifier;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        results.push_back(co_await verifier.Verify(stored, "secret"));
        results.push_back(co_await verifier.Verify(stored, "wrong"));
        resumedOn = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<Verdict>{Verdict::kMatch, Verdict::kMismatch}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(verifier.Counts().computed, 2u);
}

TEST(Verify, SkipsTheClientsThatLeftAndRefusesPastItsQueue) {
  using Verdict = password::Verifier::Verdict;
  // Cost 12: slow enough that the queue is still full when the last of them arrives.
  std::string stored = libraryHash("secret", "$2b$12$" + randomSetting().substr(7));
  // The limit of four includes the check being computed: one runs, three wait, and the other six
  // of the ten calls are turned away.
  password::Verifier verifier(1, 4);
  // A mark that is true tells the Verifier that the client has left. Both are set before the calls
  // start, so the outcome does not hang on when a client goes.
  auto gone = std::make_shared<std::atomic<bool>>(true);
  auto stays = std::make_shared<std::atomic<bool>>(false);
  boost::asio::io_context io;
  std::vector<Verdict> results(10);
  for (int i = 0; i < 10; ++i) {
    // The first runs; three more wait behind it for clients that have left; the fifth and later
    // find the queue full.
    auto mark = i == 0 ? stays : gone;
    // i and mark are captured by value because the coroutines first run inside io.run(), after
    // this loop has ended. Each writes only its own slot of results, which already has its full
    // size.
    boost::asio::co_spawn(
        io,
        [&, i, mark]() -> boost::asio::awaitable<void> {
          results[i] = co_await verifier.Verify(stored, i == 0 ? "secret" : "guess", mark);
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(results[0], Verdict::kMatch);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(results[i], Verdict::kSkipped) << i;
  }
  for (int i = 4; i < 10; ++i) {
    EXPECT_EQ(results[i], Verdict::kBusy) << i;
  }
  auto counts = verifier.Counts();
  // Each of the ten calls is counted once, 1 + 3 + 6, and none is left waiting.
  EXPECT_EQ(counts.computed, 1u);
  EXPECT_EQ(counts.skipped, 3u);
  EXPECT_EQ(counts.refused, 6u);
  EXPECT_EQ(counts.waiting, 0u);
}

}  // namespace
