/*
 * Holds a fixed table of model providers and answers questions about it by id: which request form
 * to use, which full model id a short word means, what to call a subagent and where to send its
 * requests. Lookups go through `find_provider`, and an unknown id is no error: the model stays as
 * typed and the form is the OpenAI-compatible one. Only the base address also depends on the
 * settings.
 */
#include "subagent/providers.hpp"

#include "common/settings.hpp"

namespace tavio::subagent {
namespace {

// Built on the first call and kept until the program ends, so the pointers and spans handed out
// stay valid. The views in it refer to string literals.
const std::vector<Provider>& table() {
  static const std::vector<Provider> t = {
      {"norvale", "", {}, {"q7-flash", "q7-pro"}},
      {"anthropic",
       "https://api.anthropic.com/v1",
       {{"opus", "claude-opus-4-20250514"},
        {"sonnet", "claude-sonnet-4-20250514"},
        {"haiku", "claude-haiku-4-5-20251001"}},
       {"claude-opus-4-20250514", "claude-sonnet-4-20250514", "claude-haiku-4-5-20251001"}},
      {"openai",
       "https://api.openai.com/v1",
       {{"codex", "gpt-4o"}, {"4o", "gpt-4o"}},
       {"gpt-4o", "gpt-4o-mini", "o3", "o3-mini"}},
      {"groq",
       "https://api.groq.com/openai/v1",
       {{"gpt-oss", "openai/gpt-oss-20b"}, {"scout", "llama-4-scout-17b-16e-instruct"}},
       {"openai/gpt-oss-20b", "llama-4-scout-17b-16e-instruct"}},
      {"local", "http://127.0.0.1:8080/v1", {}, {"auto"}},
  };
  return t;
}

}  // namespace

std::span<const Provider> providers() { return table(); }

const Provider* find_provider(std::string_view id) {
  for (const Provider& p : table()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string provider_ids_text() {
  std::string out;
  for (const Provider& p : table()) {
    if (!out.empty()) out += ", ";
    out += p.id;
  }
  return out;
}

RequestForm request_form(std::string_view provider_id) {
  return provider_id == "anthropic" ? RequestForm::Messages : RequestForm::OpenAI;
}

std::string resolve_model(std::string_view provider_id, std::string_view model) {
  if (const Provider* p = find_provider(provider_id)) {
    // Aliases belong to one provider: "codex" becomes "gpt-4o" under `openai` but stays "codex"
    // under `groq`. The comparison is exact, so "Codex" is not replaced.
    for (const auto& [word, full] : p->aliases) {
      if (word == model) return std::string(full);
    }
  }
  return std::string(model);
}

std::string default_name(std::string_view provider_id, std::string_view model) {
  std::string_view last = model;
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  // For `groq` and "openai/gpt-oss-20b" the part after the slash is "gpt-oss-20b", which gives
  // "groq/gpt". Without a "-" the whole part is kept, so "o3" gives "openai/o3".
  return std::string(provider_id) + "/" + std::string(last.substr(0, last.find('-')));
}

std::string norvale_base_url(std::string_view proxy_url) {
  // The search runs from the end, so an earlier "/chat" in the path survives:
  // "/chat/v1/chat/completions" becomes "/chat/v1". `build_request` then appends the form's own
  // path.
  const auto chat = proxy_url.rfind("/chat");
  return std::string(chat == std::string_view::npos ? proxy_url : proxy_url.substr(0, chat));
}

std::string provider_base_url(std::string_view provider_id) {
  const Settings& s = settings();
  // The override comes first, so it also replaces the address derived for `norvale`, whose table
  // entry is empty.
  if (const auto it = s.provider_urls.find(std::string(provider_id)); it != s.provider_urls.end()) return it->second;
  if (provider_id == "norvale") return norvale_base_url(s.proxy_url);
  const Provider* p = find_provider(provider_id);
  return p == nullptr ? std::string() : std::string(p->base_url);
}

}  // namespace tavio::subagent
