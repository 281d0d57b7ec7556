// The workspace tools as one-shot programs, for timing against find and rg from outside:
//   tools_bench tree ROOT            prints "path size" for every node of build_file_tree(ROOT)
//   tools_bench grep ROOT PATTERN    prints the grep_search result over ROOT
//   tools_bench glob ROOT PATTERN    prints the glob result over ROOT
#include <cstdio>
#include <string>

#include "tools/tools.hpp"

namespace {

void print_tree(const std::vector<tavio::tools::FileTreeNode>& nodes, const std::string& root, std::string& out) {
  for (const auto& n : nodes) {
    out += root;
    out += '/';
    out += n.path;
    out += ' ';
    out += std::to_string(n.size);
    out += '\n';
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
    print_tree(n.children, root, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tree" && argc == 3) {
    std::string out;
    print_tree(tavio::tools::build_file_tree(argv[2], 4), argv[2], out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if ((mode == "grep" || mode == "glob") && argc == 4) {
    const tavio::json args = {{"pattern", argv[3]}};
    std::puts(tavio::tools::execute_tool(mode == "grep" ? "grep_search" : "glob", args, argv[2]).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: tools_bench tree ROOT | tools_bench grep|glob ROOT PATTERN\n");
  return 2;
}
