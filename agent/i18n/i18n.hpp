#pragma once
// The agent's translatable texts in "pt_BR" and "en", and placeholder filling.
#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tavio::i18n {

using Values = std::map<std::string, std::string, std::less<>>;

struct MessageText {
  std::string_view key;
  std::string_view text;
};

struct LocaleMessages {
  std::string_view locale;
  std::span<const MessageText> texts;
};

// The catalogue: one table of key -> text per locale ("pt_BR" first, then "en"); both hold
// the same keys. Constant-initialised, so it may be used from any static initialiser.
extern const std::array<LocaleMessages, 2> MESSAGES;

// Text of `key` in `locale` (unknown locale or key falls back to "pt_BR", then to the key
// itself). With values, "{name}" placeholders are filled; a placeholder without a value, or a
// positional one, leaves the text unfilled. Without values the text is returned as stored.
std::string t(std::string_view key, std::string_view locale = "pt_BR", const Values& values = {});

}  // namespace tavio::i18n
