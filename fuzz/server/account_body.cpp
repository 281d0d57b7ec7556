// Request bodies of the account routes (sign-in, API keys, adding an account) as the service reads
// them, the members they name passed on to the real accounts over a database in a private folder.
#include "accounts.hpp"
#include "request_body.hpp"
#include "store.hpp"
#include "support.hpp"

using namespace tavio;
using namespace tavio::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store((fuzz::private_home() / "accounts.db").string());
  static Accounts accounts(store, AccountsOptions{.cost = PasswordCost::minimal()});
  const json body = parse_request_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (body.is_discarded() || !body.is_object()) return 0;
  const std::string* email = string_member(body, "email");
  const std::string* password = string_member(body, "password");
  const std::string* name = string_member(body, "name");
  const std::string* key = string_member(body, "api_key");
  const std::string* label = string_member(body, "label");
  if (key != nullptr) accounts.sign_in_key(*key);
  if (email != nullptr) {
    const std::string normalized = normalize_email(*email);
    check_new_email(normalized);
  }
  if (password != nullptr) check_new_password(*password);
  if (email != nullptr && password != nullptr) {
    const auto added = accounts.add_user(*email, name != nullptr ? *name : "", *password);
    const SignInResult signed_in = accounts.sign_in_password(*email, *password);
    if (const auto* user = std::get_if<User>(&added)) {
      // A new account signs in with its password, unless earlier failures for that address hold it back.
      TAVIO_FUZZ_CHECK(signed_in.status == SignIn::ok || signed_in.status == SignIn::throttled);
      if (signed_in.status == SignIn::ok) TAVIO_FUZZ_CHECK(accounts.validate_token(signed_in.token).has_value());
      const auto made = accounts.create_key(*user, label != nullptr ? *label : "");
      TAVIO_FUZZ_CHECK(accounts.sign_in_key(made.key).status == SignIn::ok);
    }
  }
  return 0;
}
