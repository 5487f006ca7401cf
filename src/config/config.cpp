/*
 * Turns environment variables into checked settings in two steps. Settings::FromEnvironment()
 * gathers the raw texts and fills in defaults, then Load() runs them through the parsers and
 * yields a typed Config or the first error. The parsers report failures as a Result without
 * knowing which setting they serve; take() adds the name. SessionKey() and ShortSecrets() work on
 * the raw Settings instead, since Load() does not look at the secrets. Nothing is kept between
 * calls.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "common/process_log.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tessavi::config {

namespace {

// Counted in bytes, because the secret is used as raw key bytes; the token's limit below counts
// characters instead.
constexpr std::size_t kMinSessionSecretBytes = 32;
constexpr std::size_t kMinMetricsTokenCharacters = 16;

// Characters of a text read as UTF-8, a byte that starts no valid sequence counting as one.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    // The floor of one moves past a byte whose sequence length is 0; without it `i` would stand
    // still and the loop would never end.
    i += std::max<std::size_t>(1, Utf8SequenceLength(text, i));
  }
  return n;
}

// The setting `name` parsed into `into`, or why it is invalid, named as start-up names it.
template <class T, class U>
Status take(std::string_view name, Result<T> parsed, U& into) {
  // On failure `into` keeps its earlier value and the error keeps its code; only the text gains
  // the setting's name.
  if (!parsed) {
    return Fail(parsed.error().code, fmt::format("{} 设置无效:{}", name, parsed.error().text));
  }
  // The cast may narrow, as from std::size_t to the int of timeLimitPercent. It does not check the
  // value, so the parser's range has to fit the target type; there it is 1 to 100.
  into = static_cast<U>(std::move(*parsed));
  return {};
}

// The match is exact: "Off" or "off " is refused, since neither case nor blanks are evened out.
Result<Reenable> parseReenable(std::string_view text) {
  if (text == "off") {
    return Reenable::kOff;
  }
  if (text == "own") {
    return Reenable::kOwn;
  }
  if (text == "all") {
    return Reenable::kAll;
  }
  return Fail(Errc::kRefused, fmt::format("\"{}\" 不是 off、own 或 all", text));
}

// Empty text is refused here, yet an empty variable does not reach this point: getEnv() has
// already put the default in its place.
Result<bool> parseOnOff(std::string_view text) {
  if (text == "on") {
    return true;
  }
  if (text == "off") {
    return false;
  }
  return Fail(Errc::kRefused, fmt::format("\"{}\" 不是 on 或 off", text));
}

Result<SweepProbe> parseSweepProbe(std::string_view text) {
  if (text == "probe") {
    return SweepProbe::kProbe;
  }
  if (text == "stream") {
    return SweepProbe::kStream;
  }
  return Fail(Errc::kRefused, fmt::format("\"{}\" 不是 probe 或 stream", text));
}

Result<std::string> parseWebhookUrl(std::string_view text) {
  // Only the scheme is checked, in lower case. Empty text passes and means that no notices are
  // sent.
  if (!text.empty() && !text.starts_with("http://") && !text.starts_with("https://")) {
    return Fail(Errc::kRefused, "只接受 http:// 或 https:// 地址");
  }
  return std::string(text);
}

// Class names separated by commas (blanks around them allowed); "none" alone, or nothing, is none.
Result<std::vector<std::string>> parseClassList(std::string_view text) {
  std::vector<std::string> names;
  // "none" counts only as the whole text. In "auth,none" it is looked up like any other name and
  // refused, as kAtOnceClasses does not hold it.
  if (const std::string_view whole = TrimWhiteSpace(text); whole.empty() || whole == "none") {
    return names;
  }
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma, `comma` is npos and substr() takes all that is left, so the last name goes
    // through the same check. An empty name, as in "auth,,quota", is refused.
    const std::string_view name = TrimWhiteSpace(rest.substr(0, comma));
    if (std::ranges::find(kAtOnceClasses, name) == std::end(kAtOnceClasses)) {
      return Fail(Errc::kRefused,
                  fmt::format("\"{}\" 不是可立即禁用的失败类别（{}），或单独的 none", name,
                              fmt::join(kAtOnceClasses, "、")));
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) {
      return names;
    }
    // Reached only when a comma was found, so comma + 1 is at most the size of `rest`. After
    // "auth," nothing remains, and the next round refuses the empty name.
    rest.remove_prefix(comma + 1);
  }
}

// An empty interval is no sweeps.
Result<std::chrono::seconds> parseSweepInterval(std::string_view text) {
  // Caught before ParseDuration(), which refuses empty text. "0s" does not turn sweeps off: it
  // goes on to ParseDuration() and fails there.
  if (text.empty()) {
    return std::chrono::seconds{0};
  }
  return ParseDuration(text);
}

// Raw results are kept an hour at least: the uptime of the current hour may read them.
Result<std::chrono::seconds> parseRetention(std::string_view text) {
  auto duration = ParseDuration(text);
  // A text that is no duration skips this test and keeps its own error. "59m" is 3540 s and
  // refused, "60m" is 3600 s and passes.
  if (duration && *duration < std::chrono::hours(1)) {
    return Fail(Errc::kRefused, fmt::format("\"{}\" 短于 1 小时", text));
  }
  return duration;
}

}  // namespace

// The take() calls fill `c` while the array is being built, in the order written, so moving an
// entry changes which of two invalid settings is reported. After a failure the partly filled `c`
// is dropped and only the error is returned.
Result<Config> Load(const Settings& s) {
  Config c;
  // Every parse is pure: all run, and the first failure in this order is the answer.
  const Status checks[] = {
      take("LOGIN_MIN_ROLE", ParseRole(s.LOGIN_MIN_ROLE), c.loginMinRole),
      take("MAX_CONNECTIONS", ParseCount(s.MAX_CONNECTIONS, 1, 1'000'000), c.maxConnections),
      take("MAX_CONNECTIONS_PER_CLIENT", ParseCount(s.MAX_CONNECTIONS_PER_CLIENT, 1, 1'000'000),
           c.maxConnectionsPerClient),
      take("TRUSTED_PROXIES", ParseIpRanges(s.TRUSTED_PROXIES), c.trustedProxies),
      take("TEST_TIME_LIMIT_PERCENT", ParseCount(s.TEST_TIME_LIMIT_PERCENT, 1, 100),
           c.timeLimitPercent),
      take("LISTEN_ADDR", ListenAddress::Parse(s.LISTEN_ADDR), c.listen),
      take("LOGIN_FAILURES_PER_NAME", ParseCount(s.LOGIN_FAILURES_PER_NAME, 0, 1'000'000),
           c.loginFailuresPerName),
      take("LOGIN_FAILURES_PER_ADDRESS", ParseCount(s.LOGIN_FAILURES_PER_ADDRESS, 0, 1'000'000),
           c.loginFailuresPerAddress),
      take("LOGIN_FAILURE_WINDOW", ParseDuration(s.LOGIN_FAILURE_WINDOW), c.loginFailureWindow),
      take("SWEEP_INTERVAL", parseSweepInterval(s.SWEEP_INTERVAL), c.sweepInterval),
      take("SWEEP_CONCURRENCY", ParseCount(s.SWEEP_CONCURRENCY, 1, 1000), c.sweepConcurrency),
      take("SWEEP_DISABLE_AFTER", ParseCount(s.SWEEP_DISABLE_AFTER, 0, 1000), c.sweepDisableAfter),
      take("SWEEP_REENABLE", parseReenable(s.SWEEP_REENABLE), c.sweepReenable),
      take("SWEEP_REENABLE_AFTER", ParseCount(s.SWEEP_REENABLE_AFTER, 1, 1000),
           c.sweepReenableAfter),
      take("SWEEP_DISABLE_AT_ONCE", parseClassList(s.SWEEP_DISABLE_AT_ONCE), c.sweepDisableAtOnce),
      take("SWEEP_COUNT_RATE_LIMITS", parseOnOff(s.SWEEP_COUNT_RATE_LIMITS),
           c.sweepCountRateLimits),
      take("SWEEP_KEEP_LAST", parseOnOff(s.SWEEP_KEEP_LAST), c.sweepKeepLast),
      take("SWEEP_DRY_RUN", parseOnOff(s.SWEEP_DRY_RUN), c.sweepDryRun),
      take("WEBHOOK_URL", parseWebhookUrl(s.WEBHOOK_URL), c.webhookUrl),
      take("WEBHOOK_OPERATOR_CHANGES", parseOnOff(s.WEBHOOK_OPERATOR_CHANGES),
           c.webhookOperatorChanges),
      take("SWEEP_PROBE", parseSweepProbe(s.SWEEP_PROBE), c.sweepProbe),
      take("SPEED_MAX_TOKENS", ParseCount(s.SPEED_MAX_TOKENS, 16, 4096), c.speedMaxTokens),
      take("SHUTDOWN_TIMEOUT", ParseDuration(s.SHUTDOWN_TIMEOUT), c.shutdownTimeout),
      // The store.
      take("STORE_DB",
           ParseStoreDb(s.STORE_DB, s.DB_NAME,
                        s.STORE_HOST == s.DB_HOST && s.STORE_PORT == s.DB_PORT),
           c.storeDb),
      take("TEST_STORE_BACKLOG", ParseCount(s.TEST_STORE_BACKLOG, 1, 10'000'000), c.storeBacklog),
      take("STORE_RETENTION", parseRetention(s.STORE_RETENTION), c.storeRetention),
      take("TEST_STORE_PURGE_EVERY", ParseDuration(s.TEST_STORE_PURGE_EVERY), c.storePurgeEvery),
  };
  for (const Status& check : checks) {
    if (!check) {
      return std::unexpected(check.error());
    }
  }
  return c;
}

// `fallback` must not be null, as a std::string is built from it.
std::string getEnv(const char* key, const char* fallback) {
  const char* value = std::getenv(key);
  if (value != nullptr && *value != '\0') {
    return value;
  }
  return fallback;
}

Settings Settings::FromEnvironment() {
  Settings s;
  // The fallback points into the very field being assigned. That works because getEnv() returns a
  // string of its own before the assignment replaces the field's text.
  s.DB_HOST = getEnv("DB_HOST", s.DB_HOST.c_str());
  s.DB_PORT = getEnv("DB_PORT", s.DB_PORT.c_str());
  s.DB_USER = getEnv("DB_USER", s.DB_USER.c_str());
  s.DB_PASSWORD = getEnv("DB_PASSWORD", "");
  s.DB_NAME = getEnv("DB_NAME", s.DB_NAME.c_str());
  s.SESSION_SECRET = getEnv("SESSION_SECRET", "");
  s.LOGIN_MIN_ROLE = getEnv("LOGIN_MIN_ROLE", s.LOGIN_MIN_ROLE.c_str());
  s.LISTEN_ADDR = getEnv("LISTEN_ADDR", s.LISTEN_ADDR.c_str());
  s.MAX_CONNECTIONS = getEnv("MAX_CONNECTIONS", s.MAX_CONNECTIONS.c_str());
  s.MAX_CONNECTIONS_PER_CLIENT =
      getEnv("MAX_CONNECTIONS_PER_CLIENT", s.MAX_CONNECTIONS_PER_CLIENT.c_str());
  s.TRUSTED_PROXIES = getEnv("TRUSTED_PROXIES", "");
  s.LOGIN_FAILURES_PER_NAME = getEnv("LOGIN_FAILURES_PER_NAME", s.LOGIN_FAILURES_PER_NAME.c_str());
  s.LOGIN_FAILURES_PER_ADDRESS =
      getEnv("LOGIN_FAILURES_PER_ADDRESS", s.LOGIN_FAILURES_PER_ADDRESS.c_str());
  s.LOGIN_FAILURE_WINDOW = getEnv("LOGIN_FAILURE_WINDOW", s.LOGIN_FAILURE_WINDOW.c_str());
  s.SWEEP_INTERVAL = getEnv("SWEEP_INTERVAL", "");
  s.SWEEP_CONCURRENCY = getEnv("SWEEP_CONCURRENCY", s.SWEEP_CONCURRENCY.c_str());
  s.SWEEP_DISABLE_AFTER = getEnv("SWEEP_DISABLE_AFTER", s.SWEEP_DISABLE_AFTER.c_str());
  s.SWEEP_REENABLE = getEnv("SWEEP_REENABLE", s.SWEEP_REENABLE.c_str());
  s.SWEEP_REENABLE_AFTER = getEnv("SWEEP_REENABLE_AFTER", s.SWEEP_REENABLE_AFTER.c_str());
  // Set and empty is a value of its own here: no class disables at once.
  if (const char* atOnce = std::getenv("SWEEP_DISABLE_AT_ONCE")) {
    // getEnv() would take the empty variable for an unset one and bring back "auth,quota".
    s.SWEEP_DISABLE_AT_ONCE = atOnce;
  }
  s.SWEEP_COUNT_RATE_LIMITS = getEnv("SWEEP_COUNT_RATE_LIMITS", s.SWEEP_COUNT_RATE_LIMITS.c_str());
  s.SWEEP_KEEP_LAST = getEnv("SWEEP_KEEP_LAST", s.SWEEP_KEEP_LAST.c_str());
  s.SWEEP_DRY_RUN = getEnv("SWEEP_DRY_RUN", s.SWEEP_DRY_RUN.c_str());
  s.WEBHOOK_URL = getEnv("WEBHOOK_URL", "");
  s.WEBHOOK_OPERATOR_CHANGES =
      getEnv("WEBHOOK_OPERATOR_CHANGES", s.WEBHOOK_OPERATOR_CHANGES.c_str());
  s.SWEEP_PROBE = getEnv("SWEEP_PROBE", s.SWEEP_PROBE.c_str());
  s.SPEED_MAX_TOKENS = getEnv("SPEED_MAX_TOKENS", s.SPEED_MAX_TOKENS.c_str());
  s.SHUTDOWN_TIMEOUT = getEnv("SHUTDOWN_TIMEOUT", s.SHUTDOWN_TIMEOUT.c_str());
  s.METRICS_TOKEN = getEnv("METRICS_TOKEN", "");
  s.TEST_TIME_LIMIT_PERCENT = getEnv("TEST_TIME_LIMIT_PERCENT", s.TEST_TIME_LIMIT_PERCENT.c_str());
  // The store, reached like the relay's database unless told otherwise.
  s.STORE_DB = getEnv("STORE_DB", "");
  // These fallbacks are the DB_* values read above, so they must stay below those lines. With
  // DB_PORT=3307 and no STORE_PORT, STORE_PORT becomes 3307; placed earlier, it would get the
  // built-in default.
  s.STORE_HOST = getEnv("STORE_HOST", s.DB_HOST.c_str());
  s.STORE_PORT = getEnv("STORE_PORT", s.DB_PORT.c_str());
  s.STORE_USER = getEnv("STORE_USER", s.DB_USER.c_str());
  // An empty STORE_PASSWORD counts as unset, so DB_PASSWORD is used then too.
  s.STORE_PASSWORD = getEnv("STORE_PASSWORD", s.DB_PASSWORD.c_str());
  s.TEST_STORE_BACKLOG = getEnv("TEST_STORE_BACKLOG", s.TEST_STORE_BACKLOG.c_str());
  s.STORE_RETENTION = getEnv("STORE_RETENTION", s.STORE_RETENTION.c_str());
  s.TEST_STORE_PURGE_EVERY = getEnv("TEST_STORE_PURGE_EVERY", s.TEST_STORE_PURGE_EVERY.c_str());
  return s;
}

Result<std::int64_t> ParseRole(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars() stops at the first character that does not fit, so `stop` must have reached the
  // end: "1e2" stops at the "e". A number beyond 64 bits sets `error`.
  if (text.empty() || error != std::errc() || stop != end) {
    return Fail(Errc::kRefused, fmt::format("\"{}\" 不是整数", text));
  }
  return value;
}

Result<std::size_t> ParseCount(std::string_view text, std::size_t min, std::size_t max) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Both bounds are included. from_chars() takes no minus sign for an unsigned type, so "-1" fails
  // rather than wrapping round to a huge count.
  if (text.empty() || error != std::errc() || stop != end || value < min || value > max) {
    return Fail(Errc::kRefused, fmt::format("\"{}\" 不是 {} 到 {} 之间的整数", text, min, max));
  }
  return value;
}

Result<std::string> ParseStoreDb(std::string_view text, std::string_view relay, bool sameServer) {
  constexpr std::size_t kMaxIdentifier = 64;
  // Stays true for empty text, which is why the test after the loop asks for non-empty text first.
  bool digitsOnly = true;
  for (char ch : text) {
    // Plain range comparisons do not depend on the locale, and the bytes of a non-ASCII character
    // match none of them.
    const bool digit = ch >= '0' && ch <= '9';
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!digit && !letter && ch != '_') {
      return Fail(Errc::kRefused,
                  fmt::format("\"{}\" 不是数据库名（只能用 ASCII 字母、数字和下划线）", text));
    }
    digitsOnly = digitsOnly && digit;
  }
  // Only ASCII is left by now, so size() is the number of characters. "2024" is refused, "2024_a"
  // is not.
  if (!text.empty() && (digitsOnly || text.size() > kMaxIdentifier)) {
    return Fail(Errc::kRefused, fmt::format("\"{}\" 不是数据库名（1 到 {} 个字符，不能全是数字）",
                                            text, kMaxIdentifier));
  }
  // The relay's name is refused only on the same server; a database of that name on another server
  // is accepted.
  if (!text.empty() && sameServer && text == relay) {
    return Fail(Errc::kRefused,
                fmt::format("\"{}\" 是中转站的数据库（DB_NAME）：存储库必须是另一个数据库", text));
  }
  return std::string(text);
}

// Adds up the groups from left to right: "1h30m" gives 1 * 3600 + 30 * 60 = 5400 s. Units may come
// in any order and may repeat.
Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return Fail(Errc::kRefused, fmt::format("\"{}\" 不是时长（例如 90s、15m、1h30m）", text));
  };
  std::chrono::seconds total{0};
  std::string_view rest = text;
  if (rest.empty()) {
    return invalid();
  }
  while (!rest.empty()) {
    std::int64_t n = 0;
    auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // A number that ends the text has no unit, so "90" is refused; this test must come before
    // `*stop` is read, which would otherwise lie past the end. from_chars() accepts a minus sign
    // here, hence the test for n < 0.
    if (error != std::errc() || stop == rest.data() || n < 0 || stop == rest.data() + rest.size()) {
      return invalid();
    }
    char unit = *stop;
    // Drops the digits and the unit together, leaving "30m" of "1h30m".
    rest.remove_prefix(static_cast<std::size_t>(stop - rest.data()) + 1);
    std::int64_t seconds = unit == 's'   ? 1
                           : unit == 'm' ? 60
                           : unit == 'h' ? 3600
                           : unit == 'd' ? 86400
                                         : 0;
    // Zero marks an unknown unit. The cap on `n` keeps the product within 64 bits: at most
    // 1,000,000,000 * 86400, about 8.6e13.
    if (seconds == 0 || n > 1'000'000'000) {
      return invalid();
    }
    total += std::chrono::seconds(n * seconds);
  }
  // "0s" and "0h0m" are well formed but add up to nothing, so a successful result is at least one
  // second.
  if (total.count() < 1) {
    return invalid();
  }
  return total;
}

// With an empty secret each call makes a different key and logs again, so the caller has to keep
// the first result: cookies signed with one key do not verify with another.
Result<std::string> SessionKey(const Settings& settings) {
  if (!settings.SESSION_SECRET.empty()) {
    return settings.SESSION_SECRET;
  }
  std::string random(32, '\0');
  // RAND_bytes() reports success only by 1. On any other result the buffer is not used as a key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()),
                 static_cast<int>(random.size())) != 1) {
    char reason[256];
    // Cuts the text to the buffer and ends it with a zero byte. The OpenSSL error queue belongs to
    // the thread, so it is read right after the failing call.
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail(reason);
  }
  ProcessLog(
      "未设置 SESSION_SECRET，已生成随机会话密钥：重启后会话将失效，多个实例之间也不共享会话");
  return random;
}

std::vector<std::string> ShortSecrets(const Settings& settings) {
  std::vector<std::string> warnings;
  // An empty secret gives no warning, since SessionKey() then makes a random key. 31 bytes give
  // one, 32 do not.
  if (const std::size_t n = settings.SESSION_SECRET.size(); n > 0 && n < kMinSessionSecretBytes) {
    warnings.push_back(fmt::format(
        "SESSION_SECRET 只有 {} 字节，短于 {} 字节：这样短的密钥可能被猜出，猜出的人能伪造任何人的"
        "会话；请换成至少 {} 字节的随机值",
        n, kMinSessionSecretBytes, kMinSessionSecretBytes));
  }
  // Eight Chinese characters take 24 bytes in UTF-8 but count as 8 here, so such a token is still
  // reported.
  if (const std::size_t n = characters(settings.METRICS_TOKEN);
      n > 0 && n < kMinMetricsTokenCharacters) {
    warnings.push_back(fmt::format(
        "METRICS_TOKEN 只有 {} 个字符，短于 {} 个字符：这样短的令牌可能被猜出；请换成至少 {} "
        "个字符的随机值",
        n, kMinMetricsTokenCharacters, kMinMetricsTokenCharacters));
  }
  return warnings;
}

}  // namespace tessavi::config
