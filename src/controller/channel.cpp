#include "controller/channel.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "controller/envelope.h"
#include "controller/events.h"
#include "controller/params.h"
#include "json/bind.h"
#include "json/parse.h"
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

constexpr std::size_t kMostChannelsAtOnce = 1000;

struct BulkStatusRequest {
  std::vector<std::int64_t> Ids;
  std::int64_t Status = 0;
};

// {"ids":[...],"status":n} and nothing else: exactly these member names (the last of a name
// counts), no other member, nothing but white space after the object; absent otherwise.
std::optional<BulkStatusRequest> bindBulkStatus(std::string_view body) {
  auto members = json::ParseObjectMembers(body);
  if (!members) {
    return std::nullopt;
  }
  BulkStatusRequest request;
  bool haveIds = false, haveStatus = false;
  for (auto& [name, value] : *members) {
    if (name == "ids") {
      const auto* array = value.As<json::Array>();
      if (array == nullptr) {
        return std::nullopt;
      }
      request.Ids.clear();
      for (const json::Value& item : *array) {
        const auto* id = item.As<std::int64_t>();
        if (id == nullptr) {
          return std::nullopt;
        }
        request.Ids.push_back(*id);
      }
      haveIds = true;
    } else if (name == "status") {
      const auto* status = value.As<std::int64_t>();
      if (status == nullptr) {
        return std::nullopt;
      }
      request.Status = *status;
      haveStatus = true;
    } else {
      return std::nullopt;
    }
  }
  if (!haveIds || !haveStatus) {
    return std::nullopt;
  }
  return request;
}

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

// g++ 12 at -O1 reports this coroutine's frame as freed by a mismatched operator delete once it
// asks for its executor; Asio's frame class allocates and frees it with its own operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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

  fleet::Event change;
  change.channelId = channel->Id;
  change.channelName = channel->Name;
  change.oldStatus = channel->Status;  // as loaded just before the change
  change.newStatus = body->Status;
  RecordOperatorChange(app, c, co_await boost::asio::this_coro::executor,
                       "PUT /api/channel/:id/status", std::move(change));
  AnswerSuccess(c, fmt::format("渠道已{}", body->Status == 1 ? "启用" : "禁用"));
}
#pragma GCC diagnostic pop

boost::asio::awaitable<void> UpdateChannelsStatus(App& app, web::Context& c) {
  auto body = bindBulkStatus(c.request.body);
  if (!body) {
    AnswerFailure(c, "无效的参数");
    co_return;
  }
  if (body->Status != 1 && body->Status != 2) {
    AnswerFailure(c, "状态值必须是 1(启用) 或 2(禁用)");
    co_return;
  }
  if (body->Ids.empty() || body->Ids.size() > kMostChannelsAtOnce) {
    AnswerFailure(c, fmt::format("一次须修改 1 到 {} 个渠道", kMostChannelsAtOnce));
    co_return;
  }
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : body->Ids) {
    if (id <= 0) {
      AnswerFailure(c, fmt::format("无效的渠道ID: {}", id));
      co_return;
    }
    if (!seen.insert(id).second) {
      AnswerFailure(c, fmt::format("渠道ID重复: {}", id));
      co_return;
    }
  }

  auto matched = co_await model::UpdateStatusOfChannels(app.Db(), body->Ids, body->Status);
  if (!matched) {
    if (matched.error().Is(Errc::kNotFound)) {
      AnswerFailure(c, "渠道不存在: " + matched.error().text);
    } else {
      AnswerFailure(c, "更新状态失败: " + matched.error().text);
    }
    co_return;
  }
  // The change reads no row's name or status: its events carry the id and the new status.
  const auto executor = co_await boost::asio::this_coro::executor;
  for (std::int64_t id : body->Ids) {
    fleet::Event change;
    change.channelId = id;
    change.newStatus = body->Status;
    RecordOperatorChange(app, c, executor, "PUT /api/channels/status", std::move(change));
  }
  Answer(c,
         {{"data", json::Object{{"count", static_cast<std::int64_t>(*matched)}}},
          {"message", fmt::format("已{} {} 个渠道", body->Status == 1 ? "启用" : "禁用", *matched)},
          {"success", true}});
}

boost::asio::awaitable<void> GetChannelsHistory(App& app, web::Context& c) {
  AnswerData(c, app.History().Json());
  co_return;
}

}  // namespace tessavi::controller
