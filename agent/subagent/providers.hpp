#pragma once
// The model providers a subagent can run on, in the order they are listed to the user, with
// their model aliases and base addresses, and the rules that turn what the user typed into a
// subagent's model id and display name.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavio::subagent {

// How a provider is asked: the OpenAI-compatible chat-completions form, or the Anthropic
// Messages form.
enum class RequestForm { OpenAI, Messages };

struct Provider {
  std::string_view id;
  // The public base address; empty for `norvale`, whose address comes from PROXY_URL.
  std::string_view base_url;
  std::vector<std::pair<std::string_view, std::string_view>> aliases;  // word -> full model id
  std::vector<std::string_view> models;                                // the known models
};

// Every provider, in table order.
std::span<const Provider> providers();
// The provider of that id (exact comparison), or nullptr.
const Provider* find_provider(std::string_view id);
// The ids in table order joined by ", ".
std::string provider_ids_text();

// `anthropic` speaks the Messages form; every other id the OpenAI-compatible form.
RequestForm request_form(std::string_view provider_id);

// The full model id when `model` is one of the provider's alias words, else `model` as given.
std::string resolve_model(std::string_view provider_id, std::string_view model);

// The display name of a subagent that was given none: the provider id, "/", and the model id's
// last part after any "/" cut before its first "-" ("anthropic" + "claude-opus-4-20250514"
// gives "anthropic/claude").
std::string default_name(std::string_view provider_id, std::string_view model);

// The maker's service's base address for a chat-completions address: everything from its last
// "/chat" on removed; an address without "/chat" is used as it is.
std::string norvale_base_url(std::string_view proxy_url);

// Where a provider's requests go: the provider's override setting when there is one, else its
// public address (for `norvale`, the one derived from PROXY_URL). Empty for an id outside the
// table. PROXY_URL and the overrides are fixed once the agent has started, so this answers the
// same every time.
std::string provider_base_url(std::string_view provider_id);

}  // namespace tavio::subagent
