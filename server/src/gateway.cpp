/*
 * Turns a client's chat body into an upstream request and the upstream's reply into the client's
 * answer, without any network traffic of its own: the caller sends what prepare() returns and
 * hands the reply to finish() or finish_stream(). The test chat and the model list are split the
 * same way, into a request builder and a reader. The settings are an immutable snapshot behind
 * `mu_`, replaced as a whole, so a call that has fetched one keeps a consistent view without
 * holding the lock.
 */
#include "gateway.hpp"

#include "common/utf8.hpp"
#include "relay.hpp"

#include <algorithm>
#include <set>

namespace tavio::service {
namespace {

constexpr std::string_view CHAT_SUFFIX = "/chat/completions";
constexpr std::size_t MAX_SHOWN_TEXT = 500;

// The upstream's error text in a finished answer ({"error": {"message": ...}} or {"error": "..."}).
std::string error_message(const GatewayReply& r) {
  // With exceptions off, bad JSON parses to a discarded value; that is no object, so it ends at
  // the plain status text.
  const json j = json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("error")) {
    const json& e = j["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  }
  return "upstream answered HTTP " + std::to_string(r.status);
}

}  // namespace

// One scan that tracks only strings and brackets. For {"a":[1,2]} the depth is 2 and the values
// are 3: one each for the brace, the bracket and the comma. Brackets and commas inside strings do
// not count.
JsonShape json_shape(std::string_view text) {
  JsonShape shape;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string. A backslash at the very
      // end just ends the loop.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      shape.depth = std::max(shape.depth, ++depth);
      ++shape.values;
    } else if (c == ',') {
      // The test on `depth` matters for text that is not valid JSON: a stray closing bracket would
      // otherwise wrap the unsigned counter to a huge depth.
      ++shape.values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return shape;
}

std::optional<std::string> json_shape_problem(std::string_view text) {
  const JsonShape shape = json_shape(text);
  // The limits themselves still pass: 128 levels are accepted, 129 are refused.
  if (shape.depth > MAX_JSON_DEPTH) return "nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
  if (shape.values > MAX_JSON_VALUES) return "holds more than " + std::to_string(MAX_JSON_VALUES) + " values";
  return std::nullopt;
}

GatewayReply gateway_error(unsigned status, std::string_view type, std::string_view message) {
  json body = {{"error", {{"message", std::string(message)}, {"type", std::string(type)}}}};
  return GatewayReply{status, "application/json", dump_ascii(body)};
}

Gateway::Gateway(UpstreamConfig config, long timeout_s)
    : config_(std::make_shared<const UpstreamConfig>(std::move(config))), timeout_s_(timeout_s) {}

void Gateway::configure(UpstreamConfig config) {
  // Built before the lock is taken, so readers wait only for the pointer swap. Requests already
  // holding the old snapshot keep it alive until they let go.
  auto next = std::make_shared<const UpstreamConfig>(std::move(config));
  std::lock_guard lock(mu_);
  config_ = std::move(next);
}

std::shared_ptr<const UpstreamConfig> Gateway::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void Gateway::set_settings_page(std::string url) {
  std::lock_guard lock(mu_);
  settings_page_ = std::move(url);
}

std::string Gateway::no_upstream_text() const {
  // The mutex is not recursive: prepare() may call this only because config() has released the
  // lock by then.
  std::lock_guard lock(mu_);
  std::string text(NO_UPSTREAM_TEXT);
  if (!settings_page_.empty()) text += " or open " + settings_page_;
  return text;
}

std::variant<PreparedRequest, GatewayReply> Gateway::prepare(std::string_view request_body) const {
  const auto cfg = config();
  if (!cfg->configured()) return gateway_error(503, "no_upstream", no_upstream_text());
  // Must come before the parse, which is what would use the memory the limits guard against.
  if (auto why = json_shape_problem(request_body)) return gateway_error(400, "invalid_request_error", "request body " + *why);
  json body = json::parse(request_body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return gateway_error(400, "invalid_request_error", "request body must be a JSON object");
  }
  PreparedRequest out;
  if (const auto it = body.find("model"); it != body.end()) {
    if (!it->is_string()) return gateway_error(400, "invalid_request_error", "model must be a string");
    out.requested_model = it->get<std::string>();
  }
  // A body without a model leaves `requested_model` empty, and the mapping is asked with that
  // empty name. The result is written into the body either way, adding the field if it was absent.
  out.upstream_model = cfg->models.upstream_for(out.requested_model);
  body["model"] = out.upstream_model;
  if (const auto it = body.find("stream"); it != body.end() && it->is_boolean()) out.stream = it->get<bool>();
  // Usage counts only for a streamed request. A `stream` or `include_usage` that is not a boolean
  // reads as false here, though the body still carries it upstream unchanged.
  if (const auto it = body.find("stream_options"); out.stream && it != body.end() && it->is_object()) {
    const auto usage = it->find("include_usage");
    out.include_usage = usage != it->end() && usage->is_boolean() && usage->get<bool>();
  }
  out.upstream = UpstreamRequest{cfg->url, cfg->api_key, dump_ascii(body), timeout_s_};
  out.upstream.stream = out.stream;
  return out;
}

GatewayReply Gateway::finish(const UpstreamReply& reply, std::string_view model) const {
  if (!reply.delivered) {
    if (reply.timed_out) {
      return gateway_error(504, "upstream_timeout",
                           "upstream did not answer within " + std::to_string(reply.timeout_s) + " s");
    }
    return gateway_error(502, "upstream_unreachable", "upstream unreachable: " + reply.error);
  }
  // A status outside 100 to 599 becomes 502, so it is then answered as an upstream error.
  const unsigned status = reply.status >= 100 && reply.status <= 599 ? static_cast<unsigned>(reply.status) : 502;
  if (status < 400) {
    return GatewayReply{status, reply.content_type.empty() ? "application/json" : reply.content_type,
                        with_model(reply.body, model)};
  }
  // Upstream errors that already carry a JSON `error` go back as they are; anything else
  // (an HTML error page, an empty body) is wrapped so the client always finds `error`.
  const json parsed = json::parse(reply.body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error")) {
    return GatewayReply{status, "application/json", reply.body};
  }
  // The cut is made on the sanitized text. An empty body with status 500 gives "upstream answered
  // HTTP 500"; a body "busy" gives "upstream answered HTTP 500: busy".
  std::string text = cp_prefix(sanitize_utf8(reply.body), MAX_SHOWN_TEXT);
  std::string message = "upstream answered HTTP " + std::to_string(status);
  if (!text.empty()) message += ": " + text;
  return gateway_error(status, "upstream_error", message);
}

GatewayReply Gateway::finish_stream(const UpstreamReply& reply, const PreparedRequest& call) const {
  // Only a 2xx reply that converts to events is streamed; a 2xx reply that does not convert falls
  // through to finish() like a failure.
  if (reply.delivered && reply.status >= 200 && reply.status < 300) {
    if (auto events = completion_as_events(reply.body, call.requested_model, call.include_usage)) {
      return GatewayReply{200, "text/event-stream", std::move(*events)};
    }
  }
  return finish(reply, call.requested_model);
}

json Gateway::models_list(const std::vector<json>& upstream_models) const {
  const auto cfg = config();
  json data = json::array();
  for (auto name : OFFERED_MODELS) {
    data.push_back({{"id", std::string(name)},
                    {"object", "model"},
                    {"owned_by", "tavio"},
                    {"upstream_model", cfg->models.upstream_for(name)}});
  }
  // Seeded with the offered names, so an upstream entry with such an id is dropped, as is a
  // repeated upstream id. Each entry must be an object with a string `id`, which read_models()
  // ensures; it is not checked again here.
  std::set<std::string, std::less<>> seen(OFFERED_MODELS.begin(), OFFERED_MODELS.end());
  for (const auto& m : upstream_models) {
    if (seen.insert(m["id"].get<std::string>()).second) data.push_back(m);
  }
  return json{{"object", "list"}, {"data", data}};
}

UpstreamRequest Gateway::test_chat_request(const UpstreamConfig& config, std::string_view model, long timeout_s) {
  const json body = {{"model", config.models.upstream_for(model)},
                     {"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})},
                     {"stream", false}};
  return UpstreamRequest{config.url, config.api_key, dump_ascii(body), timeout_s};
}

TestChatOutcome Gateway::read_test_chat(const UpstreamReply& reply, std::string model) const {
  TestChatOutcome out;
  out.model = std::move(model);
  // Going through finish() gives the test chat the same error texts as a real request, and
  // error_message() takes them back out of the JSON.
  const GatewayReply r = finish(reply);
  if (r.status != 200) {
    out.text = error_message(r);
    return out;
  }
  const json j = json::parse(r.body, nullptr, false);
  const json* message = nullptr;
  if (j.is_object() && j.contains("choices") && j["choices"].is_array() && !j["choices"].empty() &&
      j["choices"][0].is_object() && j["choices"][0].contains("message") && j["choices"][0]["message"].is_object()) {
    message = &j["choices"][0]["message"];
  }
  if (message == nullptr) {
    out.text = "the upstream's answer is not a chat completion";
    return out;
  }
  // A message without string content still counts as success, with an empty text.
  out.ok = true;
  if (message->contains("content") && (*message)["content"].is_string()) {
    out.text = cp_prefix(sanitize_utf8((*message)["content"].get<std::string>()), MAX_SHOWN_TEXT);
  }
  return out;
}

UpstreamRequest Gateway::models_request(const UpstreamConfig& config, long timeout_s) {
  std::string url = config.url;
  // The length test keeps the subtraction from wrapping on a short URL. A URL ending in
  // /v1/chat/completions becomes one ending in /v1/models; one without the suffix just gets
  // /models appended.
  if (url.size() >= CHAT_SUFFIX.size() && url.compare(url.size() - CHAT_SUFFIX.size(), CHAT_SUFFIX.size(), CHAT_SUFFIX) == 0) {
    url.erase(url.size() - CHAT_SUFFIX.size());
  }
  UpstreamRequest r{url + "/models", config.api_key, "", timeout_s};
  r.method = UpstreamRequest::Method::get;
  return r;
}

std::variant<std::vector<json>, std::string> Gateway::read_models(const UpstreamReply& reply) {
  if (!reply.delivered) return "upstream unreachable: " + reply.error;
  if (reply.status != 200) {
    std::string text = cp_prefix(sanitize_utf8(reply.body), MAX_SHOWN_TEXT);
    return "upstream answered HTTP " + std::to_string(reply.status) + (text.empty() ? "" : ": " + text);
  }
  if (auto why = json_shape_problem(reply.body)) return "the upstream's model list " + *why;
  const json j = json::parse(reply.body, nullptr, false);
  // The OpenAI form {"data": [...]}; a bare array is taken too.
  const json* list = nullptr;
  if (j.is_object() && j.contains("data") && j["data"].is_array()) list = &j["data"];
  if (j.is_array()) list = &j;
  if (list == nullptr) return "the upstream's answer is not a model list";
  std::vector<json> out;
  // Bare strings are turned into objects so that callers find an `id` in every entry. Entries with
  // an empty or missing id are skipped silently, so the result can be an empty list, which is not
  // an error.
  for (const auto& m : *list) {
    if (m.is_object() && m.contains("id") && m["id"].is_string() && !m["id"].get_ref<const std::string&>().empty()) {
      out.push_back(m);
    } else if (m.is_string() && !m.get_ref<const std::string&>().empty()) {
      out.push_back(json{{"id", m.get<std::string>()}, {"object", "model"}});
    }
  }
  return out;
}

}  // namespace tavio::service
