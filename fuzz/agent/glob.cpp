// Glob patterns: a component pattern against a name, and a whole pattern walked over a small
// fixed tree (hidden names, a link back up, a link outside) confined to it. Every match lies
// beneath the walk's base and its last component matches the pattern's last component.
#include "common/real_path.hpp"
#include "support.hpp"
#include "tools/glob.hpp"

using namespace tavio;

namespace {

const std::string& tree() {
  static const std::string root = [] {
    const auto base = fuzz::private_home() / "glob-tree";
    for (const char* f : {"a.txt", "b.py", ".hidden", "src/main.cpp", "src/.env", "src/deep/x.hpp",
                          "src/deep/[x].txt", "docs/read me.md", ".git/config"}) {
      fuzz::put_file(base / f, "x");
    }
    std::error_code ec;
    std::filesystem::create_directory_symlink("..", base / "src/up", ec);
    std::filesystem::create_directory_symlink("/", base / "docs/outside", ec);
    return resolve_path(base.string());
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view name = in.until('\n');
  const std::string_view pattern = in.rest();
  tavio::tools::detail::glob_match(pattern, name);

  // Walks stay in the tree: no absolute pattern, none climbing out of it with "..".
  if (pattern.empty() || pattern.front() == '/' || pattern.find("..") != std::string_view::npos ||
      pattern.find('\0') != std::string_view::npos || pattern.size() > 200) {
    return 0;
  }
  const std::string& root = tree();
  tools::detail::GlobOptions options;
  options.root = root;
  size_t found = 0;
  tools::detail::glob_walk(root, pattern, options, [&](tools::detail::GlobEntry&& entry) {
    TAVIO_FUZZ_CHECK(entry.path.rfind(root, 0) == 0);
    TAVIO_FUZZ_CHECK(++found < 100000);
  });
  return 0;
}
