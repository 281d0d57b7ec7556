// Path confinement: any path, under any layout of a few links in the project root (into it, up
// out of it, to an absolute folder outside, to itself, dangling), is either refused or resolves
// inside the root, also where a file made at the result would land through its links.
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"
#include "tools/tools.hpp"

using namespace tavio;
namespace fs = std::filesystem;

namespace {

struct Link {
  const char* at;
  const char* to;
};
constexpr Link LINKS[] = {{"in", "sub"},           {"up", ".."},           {"self", "."},
                          {"sub/back", "../.."},   {"sub/side", "../sub"}, {"loop", "loop"},
                          {"dangling", "gone/x"},  {"sub/out", "../../outside/new"}};

std::string real(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Where the system would take `path` when a file is made there: every link on the way followed
// (dangling ones too, as a create through them would), the missing rest kept as written.
// Empty for a loop of links.
std::string where_it_leads(const std::string& path) {
  std::vector<std::string> todo;  // components still to walk, the next one last
  const auto push = [&](std::string_view p) {
    std::vector<std::string> parts;
    fuzz::Input in(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    while (!in.rest().empty()) parts.emplace_back(in.until('/'));
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string at;  // "" is "/"
  for (int links = 0; !todo.empty();) {
    const std::string c = std::move(todo.back());
    todo.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      at.erase(at.empty() ? 0 : at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > 40) return {};
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      TAVIO_FUZZ_CHECK(n > 0);
      if (target[0] == '/') at.clear();
      push(std::string_view(target, static_cast<size_t>(n)));
      continue;
    }
    at = next;
  }
  return at.empty() ? "/" : at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path base = [] {
    const fs::path b = fuzz::private_home() / "confine";
    fs::create_directories(b / "root/sub");
    fs::create_directories(b / "outside");
    return b;
  }();
  static const std::string root = real((base / "root").string());
  fuzz::Input in(data, size);
  const unsigned layout = in.byte();
  for (size_t i = 0; i < std::size(LINKS); ++i) {
    const fs::path at = base / "root" / LINKS[i].at;
    std::error_code ec;
    fs::remove(at, ec);
    if (layout & (1u << i)) fs::create_symlink(LINKS[i].to, at, ec);
  }
  // An absolute link out of the root, whichever way the layout points.
  std::error_code ec;
  fs::remove(base / "root/abs", ec);
  if (layout & 1u) fs::create_directory_symlink(base / "outside", base / "root/abs", ec);

  const std::string path(in.rest());
  if (path.find('\0') != std::string::npos) return 0;
  std::string confined;
  try {
    confined = tools::validate_path(path, (base / "root").string());
  } catch (const tools::PathError&) {
    return 0;
  }
  TAVIO_FUZZ_CHECK(!confined.empty() && confined.front() == '/');
  TAVIO_FUZZ_CHECK(confined == root || confined.rfind(root + "/", 0) == 0);
  const std::string leads = where_it_leads(confined);
  TAVIO_FUZZ_CHECK(leads.empty() || leads == root || leads.rfind(root + "/", 0) == 0);
  return 0;
}
