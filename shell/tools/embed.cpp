// Build-time generator for the shell's embedded data.
//
//   tavio-embed assets SRC_DIR OUT_PREFIX FUNCTION
//     Compresses every file under SRC_DIR with brotli, writes the compressed files back to back
//     into OUT_PREFIX.bin and a C++ source OUT_PREFIX.cpp that includes the blob with .incbin
//     and defines `const tavio::shell::AssetTable& tavio::shell::FUNCTION()`.
//
//   tavio-embed icon PNG OUT_CPP
//     Writes the 32 x 32 RGBA pixels of PNG as `tavio::shell::DEFAULT_ICON_RGBA`.
//
// Files are rewritten only when their content changes, so an unchanged UI build recompiles nothing.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_if_changed(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    if (read_file(p) == content) return;
  }
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// FNV-1a over the blob, written into the source so that any change of the blob changes the source.
std::uint64_t fingerprint(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

int embed_assets(const fs::path& src, const fs::path& prefix, const std::string& function) {
  struct Entry {
    std::string path;
    std::size_t offset, compressed, size;
  };
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(src, fs::directory_options::follow_directory_symlink)) {
    if (!e.is_regular_file()) continue;
    std::string path = fs::relative(e.path(), src).generic_string();
    path.insert(0, 1, '/');
    files.emplace_back(std::move(path), e.path());
  }
  std::sort(files.begin(), files.end());

  // Compressing at the highest quality takes most of the time (seconds for each large script):
  // the files are shared among as many threads as there are cores, the largest first, and then
  // laid out in name order.
  std::vector<std::size_t> sizes(files.size()), order(files.size());
  std::vector<std::string> packed(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    sizes[i] = fs::file_size(files[i].second);
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (std::size_t k; (k = next++) < order.size();) {
      const std::size_t i = order[k];
      try {
        const std::string data = read_file(files[i].second);
        sizes[i] = data.size();
        packed[i] = compress(data);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const unsigned helpers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
  for (unsigned t = 1; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);

  std::string blob;
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    entries.push_back({files[i].first, blob.size(), packed[i].size(), sizes[i]});
    blob += packed[i];
  }

  const fs::path bin = fs::absolute(prefix.string() + ".bin");
  const std::string symbol = "tavio_blob_" + function;
  // The assembler's quoted file name, itself quoted once more for the C++ string literal.
  const std::string asm_name = c_string(bin.string());
  const std::string incbin_operand = c_string(asm_name).substr(1, c_string(asm_name).size() - 2);
  std::ostringstream cpp;
  cpp << "// Generated by tavio-embed from " << src.generic_string() << "; do not edit.\n"
      << "// blob fingerprint " << std::hex << fingerprint(blob) << std::dec << ", " << blob.size() << " bytes\n"
      << "#include \"lib/assets.hpp\"\n\n"
      << "__asm__(\".section .rodata\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \"" << symbol << ":\\n\"\n"
      << "        \".incbin " << incbin_operand << "\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".previous\\n\");\n"
      << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
      << "namespace tavio::shell {\n"
      << "namespace {\n"
      << "constexpr EmbeddedAsset ENTRIES[] = {\n";
  for (const auto& e : entries) {
    cpp << "    {" << c_string(e.path) << ", " << e.offset << "u, " << e.compressed << "u, " << e.size << "u},\n";
  }
  if (entries.empty()) cpp << "    {\"\", 0u, 0u, 0u},\n";
  cpp << "};\n"
      << "}  // namespace\n\n"
      << "const AssetTable& " << function << "() {\n"
      << "  static const AssetTable table{" << symbol << ", " << blob.size() << "u, std::span<const EmbeddedAsset>(ENTRIES, "
      << entries.size() << "u)};\n"
      << "  return table;\n"
      << "}\n\n"
      << "}  // namespace tavio::shell\n";

  write_if_changed(bin, blob);
  write_if_changed(prefix.string() + ".cpp", cpp.str());
  std::cout << "tavio-embed: " << entries.size() << " files from " << src.generic_string() << ", " << blob.size()
            << " bytes compressed\n";
  return 0;
}

int embed_icon(const fs::path& png, const fs::path& out) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (loaded == nullptr) {
    std::string msg = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot load " + png.string() + ": " + msg);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w != 32 || h != 32 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(pixbuf);
    throw std::runtime_error(png.string() + " is not a 32 x 32 image with 8-bit samples");
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::ostringstream cpp;
  cpp << "// Generated by tavio-embed from " << png.filename().string() << "; do not edit.\n"
      << "#include \"lib/app_config.hpp\"\n\n"
      << "namespace tavio::shell {\n"
      << "const std::array<unsigned char, DEFAULT_ICON_BYTES> DEFAULT_ICON_RGBA{{\n";
  for (int y = 0; y < h; ++y) {
    cpp << "   ";
    for (int x = 0; x < w * 4; ++x) cpp << ' ' << static_cast<int>(pixels[y * stride + x]) << ',';
    cpp << '\n';
  }
  cpp << "}};\n"
      << "}  // namespace tavio::shell\n";
  g_object_unref(pixbuf);
  write_if_changed(out, cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "assets") return embed_assets(args[1], args[2], args[3]);
    if (args.size() == 3 && args[0] == "icon") return embed_icon(args[1], args[2]);
    std::cerr << "usage: tavio-embed assets SRC_DIR OUT_PREFIX FUNCTION | tavio-embed icon PNG OUT_CPP\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tavio-embed: " << e.what() << "\n";
    return 1;
  }
}
