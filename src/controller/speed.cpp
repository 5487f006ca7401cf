// POST /api/channel/:id/speed: the streaming measurement by hand.
#include "controller/speed.h"

#include <optional>
#include <string>
#include <utility>

#include "controller/envelope.h"
#include "controller/params.h"
#include "json/value.h"
#include "model/channel.h"
#include "probe/failure_class.h"
#include "probe/probe.h"
#include "probe/speed.h"

namespace tessavi::controller {

namespace {

// Writes an absent figure as null instead of leaving its member out. Only presence is tested, so a
// measured 0 or false stays as it is.
template <class T>
json::Value orNull(const std::optional<T>& value) {
  if (!value) {
    return nullptr;
  }
  return json::Value(*value);
}

// Builds `data` for failed measurements too, so the failure class and the model reach the caller
// beside the message.
void answerMeasurement(web::Context& c, const probe::SpeedMeasurement& m) {
  json::Object data{
      {"class", probe::Name(m.failureClass)},
      {"model", m.model},
      {"output_tokens", orNull(m.outputTokens)},
      {"streamed", orNull(m.streamed)},
      {"tokens_estimated", orNull(m.tokensEstimated)},
      {"tokens_per_second", orNull(m.tokensPerSecond)},
      {"total_ms", m.totalMs},
      {"ttft_ms", orNull(m.ttftMs)},
  };
  Answer(c, {{"data", std::move(data)}, {"message", m.message}, {"success", m.success}});
}

}  // namespace

boost::asio::awaitable<void> MeasureChannelSpeed(App& app, web::Context& c) {
  auto id = ParseId(c.Param("id"));
  if (!id) {
    AnswerFailure(c, "无效的渠道ID");
    co_return;
  }
  // The channel is loaded before the model is chosen, because ChooseModel takes both the query's
  // value and the channel.
  auto channel = co_await model::GetChannelById(app.Db(), *id);
  if (!channel) {
    AnswerFailure(c, "渠道不存在: " + channel.error().text);
    co_return;
  }
  std::string modelName = probe::ChooseModel(c.request.Query("model"), *channel);
  // The name is moved into the measurement and must not be read here afterwards; the answer takes
  // it from the result's `model`.
  probe::SpeedMeasurement measured = co_await app.Speed().Measure(*channel, std::move(modelName));
  answerMeasurement(c, measured);
}

}  // namespace tessavi::controller
