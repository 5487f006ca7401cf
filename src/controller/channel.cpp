#include "controller/channel.h"

#include <fmt/format.h>

#include <cstdint>

#include "controller/envelope.h"
#include "controller/params.h"
#include "json/bind.h"
#include "model/channel.h"

namespace controller {

namespace {

struct StatusRequest {
  std::int64_t Status = 0;
};

}  // namespace

boost::asio::awaitable<void> GetChannels(web::Context& c) {
  // The list straight from the rows to its JSON form (GetAllChannels, encoded as it arrives).
  auto channels = co_await model::GetAllChannelsJson();
  if (!channels) {
    AnswerFailure(c, "获取渠道列表失败: " + channels.error().text);
    co_return;
  }
  AnswerData(c, std::move(*channels));
}

boost::asio::awaitable<void> UpdateChannelStatus(web::Context& c) {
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
  auto channel = co_await model::GetChannelById(*id);
  if (!channel) {
    AnswerFailure(c, "渠道不存在");
    co_return;
  }

  if (auto updated = co_await channel->UpdateStatus(body->Status); !updated) {
    AnswerFailure(c, "更新状态失败: " + updated.error().text);
    co_return;
  }

  AnswerSuccess(c, fmt::format("渠道已{}", body->Status == 1 ? "启用" : "禁用"));
}

}  // namespace controller
