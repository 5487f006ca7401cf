// GET /api/channel/:id/test: the probe by hand.
#include "probe/probe.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/channel.h"
#include "controller/envelope.h"
#include "controller/params.h"
#include "model/channel.h"

namespace tessavi::controller {

namespace {

// The shared shape of the handler's answers, failures included. The time goes out in seconds, so
// 1500 milliseconds become 1.5.
void answerProbe(web::Context& c, bool success, std::string_view message,
                 std::int64_t milliseconds) {
  Answer(c, {{"message", message},
             {"success", success},
             {"time", static_cast<double>(milliseconds) / 1000.0}});
}

}  // namespace

// Each step needs the one before it: the id, then the channel row, then the model chosen for that
// channel. A bad id or a failed lookup answers at once with success false and time 0, and no probe
// is sent.
boost::asio::awaitable<void> TestChannel(App& app, web::Context& c) {
  auto id = ParseId(c.Param("id"));
  if (!id) {
    answerProbe(c, false, "无效的渠道ID", 0);
    co_return;
  }
  auto channel = co_await model::GetChannelById(app.Db(), *id);
  if (!channel) {
    answerProbe(c, false, "渠道不存在: " + channel.error().text, 0);
    co_return;
  }
  std::string modelName = probe::ChooseModel(c.request.Query("model"), *channel);
  auto probed = co_await app.Prober().Probe(*channel, modelName);
  answerProbe(c, probed.outcome.success, probed.outcome.message, probed.milliseconds);
}

}  // namespace tessavi::controller
