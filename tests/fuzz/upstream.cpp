// The fuzz check of the probe's reading of upstream answers (targets.h).
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "json/parse.h"
#include "json/print.h"
#include "json/value.h"
#include "probe/probe.h"
#include "reference.h"
#include "targets.h"
using namespace tessavi;

namespace fuzz {

namespace {

// Every number inside `value` printed alone must read back as the same double, in the form
// the printer promises.
Finding checkNumbers(const json::Value& value) {
  if (const double* d = value.As<double>()) {
    std::string printed = json::Print(*value.As<double>());
    double back = 0;
    auto [end, ec] = std::from_chars(printed.data(), printed.data() + printed.size(), back);
    if (ec != std::errc() || end != printed.data() + printed.size() || back != *d ||
        std::signbit(back) != std::signbit(*d)) {
      return fmt::format("{} prints as {}, which does not read back", *d, printed);
    }
    double magnitude = std::fabs(*d);
    bool exponentForm = printed.find('e') != std::string::npos;
    bool wantExponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e6);
    // Near the two limits rounding to the shortest form may tip either way.
    bool nearLimit =
        std::fabs(magnitude / 1e-4 - 1) < 1e-9 || std::fabs(magnitude / 1e6 - 1) < 1e-9;
    if (exponentForm != wantExponent && !nearLimit) {
      return fmt::format("{} printed as {}", *d, printed);
    }
    return {};
  }
  if (const auto* a = value.As<json::Array>()) {
    for (const auto& item : *a) {
      if (auto finding = checkNumbers(item)) {
        return finding;
      }
    }
  }
  if (const auto* o = value.As<json::Object>()) {
    for (const auto& [name, item] : *o) {
      if (auto finding = checkNumbers(item)) {
        return finding;
      }
    }
  }
  return {};
}

}  // namespace

Finding Upstream(std::string_view data) {
  // The first byte picks the status: mostly 200, sometimes another.
  static constexpr int kOther[] = {100, 201, 204, 301, 400, 401, 404, 429, 500, 502, 503, 999};
  if (data.empty()) {
    return {};
  }
  auto pick = static_cast<unsigned char>(data[0]);
  int status = pick < 0xF4 ? 200 : kOther[pick - 0xF4];
  std::string_view body = data.substr(1);

  probe::ProbeOutcome outcome = probe::ClassifyAnswer(status, body, body.size());
  if (outcome.success != outcome.message.empty()) {
    return "success and message disagree";
  }
  if (status != 200) {
    std::string head = fmt::format("API 返回错误 (状态码: {}): ", status);
    constexpr std::size_t kLimit = probe::kQuotedBodyLimit;
    if (body.size() <= kLimit) {
      if (outcome.success || outcome.message != head + std::string(body)) {
        return "a short non-200 answer is not quoted whole";
      }
      return {};
    }
    // A long one: its start, cut within the limit but no more than a character short of it,
    // then its whole size.
    std::string marker = fmt::format("…(共 {} 字节)", body.size());
    std::string_view message = outcome.message;
    if (outcome.success || !message.starts_with(head) || !message.ends_with(marker) ||
        message.size() < head.size() + marker.size()) {
      return "a long non-200 answer lacks its status or its size";
    }
    std::string_view kept =
        message.substr(head.size(), message.size() - head.size() - marker.size());
    if (!body.starts_with(kept) || kept.size() > kLimit || kept.size() + 4 <= kLimit) {
      return "a long non-200 answer is cut in the wrong place";
    }
    if (IsValidUtf8(body) && !IsValidUtf8(kept)) {
      return "a long non-200 answer is cut inside a character";
    }
    return {};
  }

  auto decoded = json::DecodeObject(body);
  boost::json::error_code ec;
  auto theirs = boost::json::parse(body, ec, {}, BoostOptions(100000));
  if (!decoded) {
    constexpr std::string_view kPrefix = "解析响应失败: ";
    if (!outcome.message.starts_with(kPrefix) || outcome.message.size() == kPrefix.size()) {
      return "an undecodable answer gives " + outcome.message;
    }
    // What Boost reads as an object or null within the depth limit, the decoder reads as well,
    // unless a number is too large for a double.
    if (!ec && (theirs.is_object() || theirs.is_null()) && !TextHoldsInfinity(body)) {
      boost::json::error_code shallow;
      boost::json::parse(body, shallow, {}, BoostOptions(900));
      if (!shallow) {
        return fmt::format("refused ({}): {}", decoded.error().text, Show(body));
      }
    }
    return {};
  }
  if (ec && !BoostCannotRead(body, ec)) {
    return fmt::format("decoded what Boost refuses ({}): {}", ec.message(), Show(body));
  }
  if (!ec) {
    if (TextHoldsInfinity(body)) {
      return "decoded a number too large for a double: " + Show(body);
    }
    // The decoder takes objects and null only.
    if (theirs.is_null() ? !decoded->empty() : !theirs.is_object()) {
      return "decoded something that is neither an object nor null: " + Show(body);
    }
    if (theirs.is_object()) {
      if (auto d = Difference(json::Value(*decoded), theirs, "$"); !d.empty()) {
        return "decoded differently at " + d + " for " + Show(body);
      }
    }
  }

  bool hasChoices = decoded->contains("choices");
  auto error = decoded->find("error");
  if (hasChoices) {
    if (!outcome.success) {
      return "an answer with choices failed: " + outcome.message;
    }
  } else if (error != decoded->end()) {
    if (outcome.success || outcome.message != "API 错误: " + json::Print(error->second)) {
      return "an answer with an error gives " + outcome.message;
    }
  } else if (outcome.success || outcome.message != "响应格式异常") {
    return "an answer with neither gives " + outcome.message;
  }

  // The printer: the same text every time, and the same text for the value written out and
  // decoded again.
  json::Value whole(*decoded);
  std::string printed = json::Print(whole);
  if (printed != json::Print(whole)) {
    return "the printer is not repeatable";
  }
  auto again = json::DecodeObject(json::Encode(whole));
  if (!again) {
    return "the decoder refuses what the writer wrote: " + again.error().text;
  }
  if (json::Print(json::Value(*again)) != printed) {
    return "printing changed after a round trip";
  }
  return checkNumbers(whole);
}

}  // namespace fuzz
