/*
 * Builds the API's JSON envelopes and passes the encoded text to the web context with its HTTP
 * status.
 */
#include "controller/envelope.h"

#include <string>
#include <utility>

namespace tessavi::controller {

void Answer(web::Context& c, json::Object envelope) {
  c.Json(200, json::Encode(json::Value(std::move(envelope))));
}

void AnswerData(web::Context& c, std::string data) {
  // Splices text around the already encoded value without parsing it: [1] becomes
  // {"data":[1],"success":true}, so the caller must pass valid JSON.
  data.insert(0, R"({"data":)");
  data += R"(,"success":true})";
  c.Json(200, std::move(data));
}

void AnswerFailure(web::Context& c, std::string_view message) {
  Answer(c, {{"message", message}, {"success", false}});
}

void AnswerFailure(web::Context& c, int status, std::string_view message) {
  c.Json(status, json::Encode(json::Value(json::Object{{"message", message}, {"success", false}})));
}

void AnswerSuccess(web::Context& c, std::string_view message) {
  Answer(c, {{"message", message}, {"success", true}});
}

}  // namespace tessavi::controller
