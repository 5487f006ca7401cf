#include "model/channel_json.h"

#include "common/shown_address.h"
#include "json/writer.h"

namespace tessavi::model {

namespace {

void nullableString(json::Writer& w, std::optional<std::string_view> text) {
  if (text) {
    w.String(*text);
  } else {
    w.Null();
  }
}

}  // namespace

void AppendChannelJson(std::string& out, const ChannelView& c) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("id").Int(c.Id);
  w.Key("name").String(c.Name);
  w.Key("status").Int(c.Status);
  w.Key("type").Int(c.Type);
  // A password in the base URL is not shown; the stored value and the probe keep it.
  w.Key("base_url");
  if (c.BaseURL && c.BaseURL->find('@') != std::string_view::npos) {
    w.String(ShownAddressText(*c.BaseURL));
  } else if (c.BaseURL) {
    w.String(*c.BaseURL);
  } else {
    w.Null();
  }
  w.Key("test_model");
  nullableString(w, c.TestModel);
  w.Key("models").String(c.Models);
  w.Key("response_time").Int(c.ResponseTime);
  w.Key("test_time").Int(c.TestTime);
  w.Key("created_time").Int(c.CreatedTime);
  w.EndObject();
}

}  // namespace tessavi::model
