// The retrieval index's cache file in a project, taken by the real loader; when it is taken, the
// index answers a query from it. The project holds one file, hello.py ("def hello():\n    return 1\n",
// MD5 below), that a cache may list.
#include "rag/rag.hpp"
#include "support.hpp"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path project = [] {
    const auto p = fuzz::private_home() / "rag-project";
    fuzz::put_file(p / "hello.py", "def hello():\n    return 1\n");  // MD5 8a366631b6e7424b523811301854487d
    return p;
  }();
  fuzz::put_file(project / rag::CACHE_FILE, std::string_view(reinterpret_cast<const char*>(data), size));
  rag::ProjectRAG index(project.string());
  if (index.load_cache()) {
    const rag::RagStats stats = index.stats();
    TAVIO_FUZZ_CHECK(stats.chunks == index.chunks().size());
    index.query("hello return");
    index.top("hello", 3);
  }
  return 0;
}
