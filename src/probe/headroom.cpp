/*
 * Reads rate-limit figures from answer headers, keeps the latest per channel and renders them as
 * JSON or as metric families. Observe parses through Read before it takes the lock, then updates
 * three structures that must agree under mutex_: kept_ holds the figures, slotOf_ maps a channel
 * to its index there, and order_ lists channels from the least recently heard from. A channel has
 * exactly one entry in each of them. When the store is full, forget removes the front of order_
 * before the new channel is added.
 */
#include "probe/headroom.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "json/writer.h"
#include "probe/history.h"

namespace tessavi::probe {

namespace {

bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}

// The length of the decimal number ("12", "3.5", ".5", "7.") at the start of `text`, 0 where
// none starts.
std::size_t numberLength(std::string_view text) {
  std::size_t at = 0;
  // Digits are counted apart from the length so that a lone "." gives 0, while "3.5" has two
  // digits and length 3. Scanning stops at a second point: "1.2.3" gives 3.
  std::size_t digits = 0;
  while (at < text.size() && isDigit(text[at])) {
    ++at;
    ++digits;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && isDigit(text[at])) {
      ++at;
      ++digits;
    }
  }
  return digits == 0 ? 0 : at;
}

// A decimal number as numberLength finds it, finite.
std::optional<double> decimal(std::string_view text) {
  // The text must not be empty, as front() and back() need a character; callers pass only what
  // numberLength accepted.
  std::string digits(text);
  // Fills out the short forms: ".5" becomes "0.5" and "7." becomes "7".
  if (digits.front() == '.') {
    digits.insert(digits.begin(), '0');
  }
  if (digits.back() == '.') {
    digits.pop_back();
  }
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                      std::chars_format::fixed);
  // A number too large for a double is reported by from_chars as an error and so yields nothing.
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Seconds per unit of a duration, 0 for a unit not known.
double unitSeconds(std::string_view unit) {
  struct Unit {
    std::string_view name;
    double seconds;
  };
  constexpr std::array<Unit, 8> kUnits{{{"h", 3600},
                                        {"m", 60},
                                        {"s", 1},
                                        {"ms", 1e-3},
                                        {"us", 1e-6},
                                        {"\xc2\xb5s", 1e-6},  // micro sign
                                        {"\xce\xbcs", 1e-6},  // Greek small letter mu
                                        {"ns", 1e-9}}};
  // The whole unit must match, so "ms" is never taken for "m". The 0 returned for an unknown unit
  // cannot be confused with a known one, since each entry is above zero.
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      return u.seconds;
    }
  }
  return 0;
}

constexpr std::string_view kRemainingRequests = "x-ratelimit-remaining-requests";
constexpr std::string_view kRemainingTokens = "x-ratelimit-remaining-tokens";
constexpr std::string_view kResetRequests = "x-ratelimit-reset-requests";
constexpr std::string_view kResetTokens = "x-ratelimit-reset-tokens";

// Whole values are written as integers, 42 rather than a floating form. The bound of 9e15 keeps
// the cast within the range of int64; the parsers accept no sign, so a lower bound is not needed.
// An absent figure becomes null.
void writeNumber(json::Writer& w, const std::optional<double>& value) {
  if (!value) {
    w.Null();
  } else if (*value == std::floor(*value) && *value < 9e15) {
    w.Int(static_cast<std::int64_t>(*value));
  } else {
    w.Double(*value);
  }
}

}  // namespace

std::optional<double> ParseRemaining(std::string_view text) {
  text = TrimWhiteSpace(text);
  // The number must span the whole text: "12abc" has number length 2 but size 5 and is refused, as
  // is "-5" with length 0. Empty text is tested separately because there both lengths are 0 and
  // would agree.
  if (text.empty() || numberLength(text) != text.size()) {
    return std::nullopt;
  }
  return decimal(text);
}

std::optional<double> ParseResetSeconds(std::string_view text) {
  text = TrimWhiteSpace(text);
  if (text.empty()) {
    return std::nullopt;
  }
  if (numberLength(text) == text.size()) {
    return decimal(text);
  }
  double total = 0;
  // Each round takes one number and its unit off the front and adds their seconds: "1h2m3.5s"
  // gives 3600 + 120 + 3.5 = 3723.5. Units may come in any order or repeat.
  while (!text.empty()) {
    std::size_t length = numberLength(text);
    if (length == 0) {
      return std::nullopt;
    }
    auto value = decimal(text.substr(0, length));
    text.remove_prefix(length);
    std::size_t unitLength = 0;
    // The unit runs up to the next digit or point, which also carries the multi-byte micro signs
    // through whole. A blank inside, as in "1h 2m", makes the unit "h " and the text is refused.
    while (unitLength < text.size() && !isDigit(text[unitLength]) && text[unitLength] != '.') {
      ++unitLength;
    }
    double perUnit = unitSeconds(text.substr(0, unitLength));
    // A trailing number without a unit, as in "1m30", ends here: its unit is empty and so unknown.
    if (!value || perUnit == 0) {
      return std::nullopt;
    }
    total += *value * perUnit;
    text.remove_prefix(unitLength);
  }
  // Finite parts can still add up to infinity.
  if (!std::isfinite(total)) {
    return std::nullopt;
  }
  return total;
}

Headroom::Figures Headroom::Read(HeaderLines headers, std::int64_t time) {
  Figures f;
  f.time = time;
  // Returns a view into the caller's headers. Only the first line of a name counts: if its value
  // does not parse, a later duplicate is not tried.
  auto first = [&headers](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [key, value] : headers) {
      if (EqualsIgnoreAsciiCase(key, name)) {
        return std::string_view(value);
      }
    }
    return std::nullopt;
  };
  if (auto v = first(kRemainingRequests)) {
    f.remainingRequests = ParseRemaining(*v);
  }
  if (auto v = first(kRemainingTokens)) {
    f.remainingTokens = ParseRemaining(*v);
  }
  if (auto v = first(kResetRequests)) {
    f.resetRequestsSeconds = ParseResetSeconds(*v);
  }
  if (auto v = first(kResetTokens)) {
    f.resetTokensSeconds = ParseResetSeconds(*v);
  }
  return f;
}

void Headroom::Observe(std::int64_t channelId, HeaderLines headers) {
  Figures figures = Read(headers, UnixNow());
  // With room for no channels, nothing may go further: order_ would be empty when its front is
  // asked for below.
  if (figures.Empty() || most_ == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (auto found = slotOf_.find(channelId); found != slotOf_.end()) {
    Kept& kept = kept_[found->second];
    kept.figures = figures;
    // Splicing moves the node to the end without invalidating kept.age, so the stored iterator
    // needs no update.
    order_.splice(order_.end(), order_, kept.age);
    return;
  }
  if (kept_.size() >= most_) {
    forget(order_.front());
  }
  order_.push_back(channelId);
  // The size before push_back is the index the new entry is about to get, so this must come first.
  slotOf_.emplace(channelId, kept_.size());
  kept_.push_back(Kept{channelId, figures, std::prev(order_.end())});
}

// The caller holds mutex_, and the channel must be present, as the lookup is used unchecked.
void Headroom::forget(std::int64_t channelId) {
  auto found = slotOf_.find(channelId);
  const std::size_t slot = found->second;
  order_.erase(kept_[slot].age);
  slotOf_.erase(found);
  // The last one takes the freed slot.
  if (slot + 1 != kept_.size()) {
    // Slots [A, B, C] become [C, B] when A goes, so nothing else shifts. The moved entry's age
    // iterator still points to its node in order_, but its index in slotOf_ must be corrected.
    kept_[slot] = kept_.back();
    slotOf_[kept_[slot].channelId] = slot;
  }
  kept_.pop_back();
}

std::optional<Headroom::Figures> Headroom::Of(std::int64_t channelId) const {
  std::lock_guard lock(mutex_);
  auto found = slotOf_.find(channelId);
  if (found == slotOf_.end()) {
    return std::nullopt;
  }
  return kept_[found->second].figures;
}

std::string Headroom::Json() const {
  std::lock_guard lock(mutex_);
  // Sorted as text, "10" comes before "9". The pointers into kept_ hold because the lock is kept
  // until the return.
  std::map<std::string, const Figures*> ordered;
  for (const Kept& kept : kept_) {
    ordered.emplace(std::to_string(kept.channelId), &kept.figures);
  }
  std::string out;
  out.reserve(ordered.size() * 150 + 2);
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [id, f] : ordered) {
    w.Key(id).BeginObject();
    w.Key("remaining_requests");
    writeNumber(w, f->remainingRequests);
    w.Key("remaining_tokens");
    writeNumber(w, f->remainingTokens);
    w.Key("reset_requests_seconds");
    writeNumber(w, f->resetRequestsSeconds);
    w.Key("reset_tokens_seconds");
    writeNumber(w, f->resetTokensSeconds);
    w.Key("time").Int(f->time);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

void Headroom::Write(metrics::Exposition& out) const {
  // Each family takes the lock for itself, so an answer observed in between may show in the later
  // families only.
  for (std::size_t family = 0; family < kFamilies; ++family) {
    WriteFamily(out, family);
  }
}

void Headroom::WriteFamily(metrics::Exposition& out, std::size_t family) const {
  struct Family {
    std::string_view name;
    std::string_view help;
    std::optional<double> Figures::* figure;
  };
  static constexpr std::array<Family, kFamilies> kFamilyOf{{
      {"tessavi_channel_ratelimit_remaining_requests",
       "Requests the upstream last said remain in its window (x-ratelimit-remaining-requests).",
       &Figures::remainingRequests},
      {"tessavi_channel_ratelimit_remaining_tokens",
       "Tokens the upstream last said remain in its window (x-ratelimit-remaining-tokens).",
       &Figures::remainingTokens},
      {"tessavi_channel_ratelimit_reset_requests_seconds",
       "Seconds until the request limit resets, as the upstream last said "
       "(x-ratelimit-reset-requests).",
       &Figures::resetRequestsSeconds},
      {"tessavi_channel_ratelimit_reset_tokens_seconds",
       "Seconds until the token limit resets, as the upstream last said "
       "(x-ratelimit-reset-tokens).",
       &Figures::resetTokensSeconds},
  }};
  // An index of kFamilies or more makes at() throw.
  const Family& f = kFamilyOf.at(family);
  // The figure of every channel that reported it, copied out and written by id without the lock.
  std::vector<std::pair<std::int64_t, double>> values;
  {
    std::lock_guard lock(mutex_);
    values.reserve(kept_.size());
    for (const Kept& kept : kept_) {
      if (const std::optional<double>& value = kept.figures.*f.figure) {
        values.emplace_back(kept.channelId, *value);
      }
    }
  }
  if (values.empty()) {
    return;
  }
  // By numeric id here, 9 before 10, unlike the text order in Json.
  std::ranges::sort(values, {}, &std::pair<std::int64_t, double>::first);
  out.Family(f.name, "gauge", f.help);
  out.ReserveMore(values.size(), f.name.size() + 32);
  for (const auto& [id, value] : values) {
    const std::string label = std::to_string(id);
    out.Sample(f.name, {{"id", label}}, value);
  }
}

std::size_t Headroom::Channels() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace tessavi::probe
