#pragma once
// The chat-completions gateway: takes an OpenAI-style request, maps its model to the
// upstream name, sends it to the configured upstream service and hands the answer back with
// the model named as the client asked for it; a streamed request's events are relayed as they
// come (relay.hpp, chat_stream.hpp). Failures are answered with a status and a JSON `error` object. The upstream
// settings can change while the service runs (the dashboard's model page); each request works
// with the settings in force when it was prepared.
#include "common/json.hpp"
#include "models.hpp"
#include "upstream.hpp"
#include "upstream_settings.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavio::service {

// The start of the answer when no upstream is set; the settings page's address follows it.
inline constexpr std::string_view NO_UPSTREAM_TEXT = "no upstream model configured: set UPSTREAM_URL";

// Request bodies nested deeper than this (arrays and objects), or holding more values, are
// refused before parsing: parsed, they would take far more memory than their size.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
inline constexpr std::size_t MAX_JSON_VALUES = 1'000'000;

// The shape of a JSON text as one pass sees it without parsing or allocating: how deep arrays
// and objects nest, and about how many values it holds (each '[', '{' and ',' outside strings
// starts one more). The text need not be valid JSON.
struct JsonShape {
  std::size_t depth = 0;
  std::size_t values = 0;
};
JsonShape json_shape(std::string_view text);

// Why a JSON body is too deep or too large to parse, if it is.
std::optional<std::string> json_shape_problem(std::string_view text);

struct GatewayReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// {"error": {"message": ..., "type": ...}} as an answer with the given status.
GatewayReply gateway_error(unsigned status, std::string_view type, std::string_view message);

struct PreparedRequest {
  UpstreamRequest upstream;
  std::string requested_model;
  std::string upstream_model;
  bool stream = false;         // the client asked for an event stream ("stream": true)
  bool include_usage = false;  // and for the usage at its end (stream_options.include_usage)
};

// The outcome of a one-word test chat: the answer's text, or why there is none.
struct TestChatOutcome {
  bool ok = false;
  std::string model;  // the upstream model asked
  std::string text;   // the answer when ok, else the error
};

class Gateway {
 public:
  Gateway(UpstreamConfig config, long timeout_s);

  // Replaces the upstream settings. Thread-safe, as are the calls below.
  void configure(UpstreamConfig config);
  std::shared_ptr<const UpstreamConfig> config() const;
  bool configured() const { return config()->configured(); }

  // The settings page's address, named in the answer when no upstream is set.
  void set_settings_page(std::string url);
  std::string no_upstream_text() const;

  // The upstream request for a client's request body, or the answer that refuses it.
  std::variant<PreparedRequest, GatewayReply> prepare(std::string_view request_body) const;

  // The client's answer for what the upstream service did; a successful answer names `model`
  // (the client's, when it named one) instead of the upstream's model.
  GatewayReply finish(const UpstreamReply& reply, std::string_view model = {}) const;

  // The same for a client that asked for a stream and got one whole answer back (a failure, an
  // error status or one JSON answer): a chat completion becomes an event stream
  // (completion_as_events), anything else is answered as by finish().
  GatewayReply finish_stream(const UpstreamReply& reply, const PreparedRequest& call) const;

  // GET /models: the offered models in the OpenAI list form, followed by the upstream's own
  // models when they could be listed (entries whose id is an offered name are left out).
  json models_list(const std::vector<json>& upstream_models = {}) const;

  // A one-word chat to the upstream of `config` for the offered name `model`, and what its
  // answer says.
  static UpstreamRequest test_chat_request(const UpstreamConfig& config, std::string_view model, long timeout_s);
  TestChatOutcome read_test_chat(const UpstreamReply& reply, std::string model) const;

  // The GET of the upstream's model list (its "/models" beside "/chat/completions"), and the
  // entries of its answer (each an object with a string "id") or the error text.
  static UpstreamRequest models_request(const UpstreamConfig& config, long timeout_s);
  static std::variant<std::vector<json>, std::string> read_models(const UpstreamReply& reply);

  long timeout_s() const { return timeout_s_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const UpstreamConfig> config_;
  std::string settings_page_;
  long timeout_s_;
};

}  // namespace tavio::service
