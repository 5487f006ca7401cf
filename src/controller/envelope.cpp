#include "controller/envelope.h"

#include <string>
#include <utility>

namespace controller {

void Answer(web::Context& c, json::Object envelope) {
  c.Json(200, json::Encode(json::Value(std::move(envelope))));
}

void AnswerData(web::Context& c, std::string_view data) {
  constexpr std::string_view head = R"({"data":)", tail = R"(,"success":true})";
  std::string body;
  body.reserve(head.size() + data.size() + tail.size());
  body.append(head).append(data).append(tail);
  c.Json(200, std::move(body));
}

void AnswerFailure(web::Context& c, std::string_view message) {
  Answer(c, {{"message", message}, {"success", false}});
}

void AnswerSuccess(web::Context& c, std::string_view message) {
  Answer(c, {{"message", message}, {"success", true}});
}

}  // namespace controller
