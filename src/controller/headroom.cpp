// GET /api/channels/headroom: the rate-limit headroom the upstreams last reported.
#include "controller/headroom.h"

#include "controller/envelope.h"
#include "probe/probe.h"

namespace tessavi::controller {

boost::asio::awaitable<void> GetChannelsHeadroom(App& app, web::Context& c) {
  AnswerData(c, app.Prober().ChannelHeadroom().Json());
  co_return;
}

}  // namespace tessavi::controller
