// POST /api/channel/:id/models/test: the probe of one model of a channel, beside the test button.
#include "controller/model_check.h"

#include <string>

#include "controller/envelope.h"
#include "controller/params.h"
#include "model/channel.h"
#include "probe/failure_class.h"
#include "probe/probe.h"

namespace tessavi::controller {

boost::asio::awaitable<void> TestChannelModel(App& app, web::Context& c) {
  auto id = ParseId(c.Param("id"));
  if (!id) {
    // Even the early failures carry `time`, so `message`, `success` and `time` are present in
    // every answer of this handler; `data` appears only after a probe has run.
    Answer(c, {{"message", "无效的渠道ID"}, {"success", false}, {"time", 0.0}});
    co_return;
  }
  auto channel = co_await model::GetChannelById(app.Db(), *id);
  if (!channel) {
    Answer(c,
           {{"message", "渠道不存在: " + channel.error().text}, {"success", false}, {"time", 0.0}});
    co_return;
  }
  // Chosen once and kept, so the name that was probed is the same one echoed in `data`.
  std::string modelName = probe::ChooseModel(c.request.Query("model"), *channel);
  auto probed = co_await app.Prober().Probe(*channel, modelName, probe::Prober::Use::kModelCheck);
  // Dividing by 1000.0 after the cast keeps the fraction: 250 ms is answered as 0.25, where
  // integer division would give 0.
  Answer(c, {{"data", json::Object{{"class", std::string(probe::Name(probed.outcome.failureClass))},
                                   {"model", modelName}}},
             {"message", probed.outcome.message},
             {"success", probed.outcome.success},
             {"time", static_cast<double>(probed.milliseconds) / 1000.0}});
}

}  // namespace tessavi::controller
