#include "controller/envelope.h"

#include <string>
#include <utility>

namespace controller {

void Answer(web::Context& c, json::Object envelope) {
  c.Json(200, json::Encode(json::Value(std::move(envelope))));
}

void AnswerFailure(web::Context& c, std::string_view message) {
  Answer(c, {{"message", message}, {"success", false}});
}

void AnswerSuccess(web::Context& c, std::string_view message) {
  Answer(c, {{"message", message}, {"success", true}});
}

}  // namespace controller
