#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "web/context.h"

// The API envelope: every answer of the JSON API is an object with a boolean `success` and, as
// the call requires, `message`, `data` and `time`, written with its members in byte order and
// always with HTTP status 200 -- failures included.
namespace tessavi::controller {

// {"message":<message>,"success":false}
void AnswerFailure(web::Context& c, std::string_view message);
// The same with an HTTP status other than 200 (the service's own refusals: 403, 429, 503).
void AnswerFailure(web::Context& c, int status, std::string_view message);
// {"message":<message>,"success":true}
void AnswerSuccess(web::Context& c, std::string_view message);
// {"data":<data>,"success":true} with `data` already encoded; the envelope is written around it
// in its own buffer (the channel list runs to hundreds of kilobytes: no copy of it is made).
void AnswerData(web::Context& c, std::string data);
// Any other envelope, e.g. {{"data", json::Raw{...}}, {"success", true}}.
void Answer(web::Context& c, json::Object envelope);

}  // namespace tessavi::controller
