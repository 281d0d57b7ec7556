/*
 * Loads, checks and saves the owner's upstream settings and merges them with the environment.
 * Loading fills a local UpstreamSettings and hands it out only after check_upstream_settings
 * accepts it, so one bad value rejects the whole file. Saving does not check, so callers must do
 * that first or the next load may refuse the file. effective_upstream then yields the
 * configuration to work with.
 */
#include "upstream_settings.hpp"

#include "common/json.hpp"
#include "common/safe_write.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavio::service {
namespace {

constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;
constexpr std::size_t MAX_URL_LENGTH = 2048;
constexpr std::size_t MAX_KEY_LENGTH = 4096;
constexpr std::size_t MAX_MODEL_LENGTH = 200;

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
// count as control characters.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Replaces `path` with `bytes`, private to the service's user from the first byte: the shared
// safe write keeps an existing target's mode and gives its temporary file 0600, so the target
// is made 0600 (or created empty with that mode) first. A target created here and not written
// is removed again.
std::error_code write_private_file(const std::string& path, std::string_view bytes) {
  bool created = false;
  // O_EXCL tells a file made here from one that was there before, which decides whether a failed
  // write may remove it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
    ::close(fd);
  } else if (errno != EEXIST) {
    return {errno, std::generic_category()};
  } else if (::chmod(path.c_str(), 0600) != 0) {
    return {errno, std::generic_category()};
  }
  const std::error_code ec = write_file_safely(path, bytes);
  // An empty file left behind would make the next load report that it holds no JSON object,
  // whereas a missing file simply means no settings.
  if (ec && created) ::unlink(path.c_str());
  return ec;
}

}  // namespace

// "/data" and "/data/" both give "/data/upstream.json"; an empty folder gives the bare name,
// relative to the working directory.
std::string upstream_settings_path(const std::string& data_dir) {
  return (data_dir.empty() || data_dir.back() == '/' ? data_dir : data_dir + "/") + UPSTREAM_SETTINGS_FILE;
}

LoadedSettings load_upstream_settings(const std::string& path) {
  LoadedSettings out;
  FileHead head;
  try {
    head = read_file_head(path, MAX_FILE_BYTES);
  } catch (const std::exception& e) {
    out.problem = path + " cannot be read: " + e.what();
    return out;
  }
  if (!head.found) return out;
  // The read stops at the limit, so a longer file arrives incomplete and is refused before
  // parsing.
  if (!head.whole) {
    out.problem = path + " is larger than " + std::to_string(MAX_FILE_BYTES / 1024) + " KiB";
    return out;
  }
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  const json j = json::parse(head.bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    out.problem = path + " does not hold a JSON object";
    return out;
  }
  UpstreamSettings s;
  for (const auto& [member, field] : {std::pair{"url", &s.url}, std::pair{"api_key", &s.api_key}}) {
    const auto it = j.find(member);
    // A missing or null member leaves the field empty, the same as "".
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      out.problem = path + ": \"" + member + "\" must be a string";
      return out;
    }
    *field = it->get<std::string>();
  }
  if (const auto it = j.find("models"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      out.problem = path + ": \"models\" must be an object";
      return out;
    }
    for (const auto& [name, model] : it->items()) {
      if (!model.is_string()) {
        out.problem = path + ": the model for \"" + name + "\" must be a string";
        return out;
      }
      // An empty model counts as not set and is skipped. Names are not looked at here;
      // check_upstream_settings rejects the ones that are not offered.
      if (!model.get_ref<const std::string&>().empty()) s.models[name] = model.get<std::string>();
    }
  }
  if (auto why = check_upstream_settings(s)) {
    out.problem = path + ": " + *why;
    return out;
  }
  out.settings = std::move(s);
  return out;
}

// Writes offered names with a non-empty model only, so other entries in `s` do not reach the file.
std::error_code save_upstream_settings(const std::string& path, const UpstreamSettings& s) {
  json models = json::object();
  for (auto name : OFFERED_MODELS) {
    if (const auto it = s.models.find(name); it != s.models.end() && !it->second.empty()) {
      models[std::string(name)] = it->second;
    }
  }
  const json j = {{"url", s.url}, {"api_key", s.api_key}, {"models", models}};
  return write_private_file(path, dump_ascii_pretty(j) + "\n");
}

std::optional<std::string> check_upstream_settings(const UpstreamSettings& s) {
  // An empty address is valid and means no upstream is set.
  if (!s.url.empty()) {
    if (s.url.size() > MAX_URL_LENGTH) return "The address is too long";
    if (has_control(s.url) || s.url.find(' ') != std::string::npos || !is_valid_utf8(s.url)) {
      return "The address must not contain spaces or control characters";
    }
    std::string ignored;
    // A true result means the address was refused; the completed address is of no use here, as the
    // settings keep what was entered.
    if (chat_completions_url(s.url, ignored)) return "The address must start with http:// or https://";
  }
  if (s.api_key.size() > MAX_KEY_LENGTH) return "The API key is too long";
  if (has_control(s.api_key)) return "The API key must not contain control characters or line breaks";
  for (const auto& [name, model] : s.models) {
    if (std::find(OFFERED_MODELS.begin(), OFFERED_MODELS.end(), name) == OFFERED_MODELS.end()) {
      // An unknown name may have any length and content, so it is shortened and sanitised for the
      // message. The messages below can quote the name whole, since by then it is an offered one.
      return "Unknown model name: " + sanitize_utf8(cp_prefix(name, 40));
    }
    if (model.size() > MAX_MODEL_LENGTH) return "The upstream model for " + name + " is too long";
    if (has_control(model) || !is_valid_utf8(model)) {
      return "The upstream model for " + name + " must not contain control characters";
    }
  }
  return std::nullopt;
}

UpstreamConfig effective_upstream(const ServiceOptions& env, const UpstreamSettings& saved) {
  UpstreamConfig c;
  c.url = env.upstream_url;
  // The environment's address is used unchanged. A saved one is completed into c.url by the call,
  // and a refusal clears whatever it left there, so configured() turns false.
  if (c.url.empty() && !saved.url.empty() && chat_completions_url(saved.url, c.url)) c.url.clear();
  c.api_key = !env.upstream_api_key.empty() ? env.upstream_api_key : saved.api_key;
  c.models = env.models.over(saved.models);
  return c;
}

// Lengths are in bytes: a 15-byte key shows the dots alone, a 16-byte key ending in "wxyz" shows
// the dots and "wxyz".
std::string key_hint(std::string_view key) {
  constexpr std::string_view DOTS = "\u2022\u2022\u2022\u2022";
  if (key.size() < 16) return std::string(DOTS);
  const std::string_view tail = key.substr(key.size() - 4);
  // Four bytes could start in the middle of a multi-byte character and give broken UTF-8, so a
  // tail that is not plain ASCII is left out.
  if (std::any_of(tail.begin(), tail.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::string(DOTS);
  }
  return std::string(DOTS) + std::string(tail);
}

}  // namespace tavio::service
