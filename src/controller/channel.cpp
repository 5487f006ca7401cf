#include "controller/channel.h"

#include <fmt/format.h>

#include <cstdint>

#include "controller/envelope.h"
#include "controller/params.h"
#include "json/bind.h"
#include "model/channel.h"
#include "model/channel_json.h"

namespace tessavi::controller {

namespace {

// Room for some 3500 channels from the start, so that the list's buffer is not copied as it
// grows; pages of the room that are never written are never taken from the system.
constexpr std::size_t kListReserve = 1 << 20;

struct StatusRequest {
  std::int64_t Status = 0;
};

}  // namespace

boost::asio::awaitable<void> GetChannels(App& app, web::Context& c) {
  // Each channel goes to its JSON form as its row arrives: no record of the list is held.
  std::string list;
  list.reserve(kListReserve);
  list += '[';
  auto listed =
      co_await model::GetAllChannels(app.Db(), [&list](const model::ChannelView& channel) {
        if (list.size() > 1) {
          list += ',';
        }
        model::AppendChannelJson(list, channel);
      });
  if (!listed) {
    AnswerFailure(c, "获取渠道列表失败: " + listed.error().text);
    co_return;
  }
  list += ']';
  AnswerData(c, std::move(list));
}

boost::asio::awaitable<void> UpdateChannelStatus(App& app, web::Context& c) {
  auto id = ParseId(c.Param("id"));
  if (!id) {
    AnswerFailure(c, "无效的渠道ID");
    co_return;
  }

  auto body =
      json::Bind<StatusRequest>(c.request.body, json::Required("status", &StatusRequest::Status));
  if (!body) {
    AnswerFailure(c, "无效的参数");
    co_return;
  }

  if (body->Status != 1 && body->Status != 2) {
    AnswerFailure(c, "状态值必须是 1(启用) 或 2(禁用)");
    co_return;
  }

  // Whether the channel is missing or the lookup failed, the operator sees the same answer.
  auto channel = co_await model::GetChannelById(app.Db(), *id);
  if (!channel) {
    AnswerFailure(c, "渠道不存在");
    co_return;
  }

  if (auto updated = co_await channel->UpdateStatus(app.Db(), body->Status); !updated) {
    AnswerFailure(c, "更新状态失败: " + updated.error().text);
    co_return;
  }

  AnswerSuccess(c, fmt::format("渠道已{}", body->Status == 1 ? "启用" : "禁用"));
}

}  // namespace tessavi::controller
