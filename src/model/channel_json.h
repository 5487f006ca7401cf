#pragma once

#include <string>

#include "model/channel.h"

namespace tessavi::model {

// Appends a channel's JSON form: its members in their fixed order (id, name, status, type,
// base_url, test_model, models, response_time, test_time, created_time), null for an absent
// base_url or test_model, a password in base_url as "***" (ShownAddressText), never the key.
void AppendChannelJson(std::string& out, const ChannelView& channel);

}  // namespace tessavi::model
