/*
 * Expands wildcard patterns against the file system and reports each match through a callback.
 * glob_walk builds a Walker, which splits the pattern at "/" into components and recurses over
 * them: a wildcard component filters a directory listing, a literal one is looked up directly, and
 * "**" tries the rest of the pattern at each level it enters. Every directory carries its joined
 * path, for output, and its resolved path, for the confinement and cycle checks. Two stacks of
 * resolved directories, active_ and entered_, keep links from leading the walk back to where it
 * already is. Names are compared by code point, not by byte.
 */
#include "tools/glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <vector>

#include "tools/internal.hpp"

namespace tavio::tools::detail {
namespace {

// ---- Matching one component ----

// The code points of `s` into `out`; an undecodable byte b stands for the character 0xDC00 + b.
void decode_into(std::string_view s, std::u32string& out) {
  out.clear();
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = b(i);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80) {
      len = 2;
      // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9, one character for "?" to match.
      cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80) {
      cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && i + 3 < s.size() && (b(i + 1) & 0xC0) == 0x80 &&
               (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80) {
      cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
    }
    if (len == 0) {
      out.push_back(0xDC00 + c);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  decode_into(s, out);
  return out;
}

struct Item {
  enum Kind { literal, any, star, set } kind = literal;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool accepts(char32_t c) const {
    switch (kind) {
      case literal: return c == ch;
      case any: return true;
      // match_items handles a star before it asks accepts, so a star consumes no character here.
      case star: return false;
      case set: {
        bool in = false;
        // A reversed range such as "z-a" holds no character, as no c is both >= 'z' and <= 'a'.
        for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negated;
      }
    }
    return false;
  }
};

std::vector<Item> compile(std::string_view pattern) {
  const std::u32string p = decode(pattern);
  std::vector<Item> items;
  for (std::size_t i = 0; i < p.size(); ++i) {
    Item item;
    if (p[i] == U'*') {
      // A run of stars becomes one item, since a second star adds nothing and would only cost
      // matching steps.
      if (items.empty() || items.back().kind != Item::star) {
        Item star;
        star.kind = Item::star;
        items.push_back(std::move(star));
      }
      continue;
    }
    if (p[i] == U'?') {
      item.kind = Item::any;
    } else if (p[i] == U'[') {
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) ++j;
      // A "]" right after the opening, or after the negation sign, is a member and not the end:
      // "[]a]" closes at its last character and holds "]" and "a".
      if (j < p.size() && p[j] == U']') ++j;
      while (j < p.size() && p[j] != U']') ++j;
      if (j >= p.size()) {  // unclosed: a literal "["
        item.ch = U'[';
      } else {
        item.kind = Item::set;
        std::size_t k = i + 1;
        if (p[k] == U'!' || p[k] == U'^') {
          item.negated = true;
          ++k;
        }
        while (k < j) {
          // A "-" forms a range only with a character on both sides before the closing "]". In
          // "[a-]", j is 3 and k + 2 is 3, so "a" and "-" are added singly.
          if (k + 2 < j && p[k + 1] == U'-') {
            item.ranges.emplace_back(p[k], p[k + 2]);
            k += 3;
          } else {
            item.ranges.emplace_back(p[k], p[k]);
            ++k;
          }
        }
        // Leaves i on the closing "]", which the loop's own increment then passes.
        i = j;
      }
    } else {
      item.ch = p[i];
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Wildcard matching with backtracking to the last star only (linear for one star run).
bool match_items(const std::vector<Item>& items, const std::u32string& name) {
  std::size_t p = 0, n = 0;
  // The last star seen and where its run of characters ends. On a mismatch that run grows by one
  // and matching resumes after the star. For "*ab" against "aab", "b" fails on the second "a",
  // star_n becomes 1, and "ab" then matches the rest.
  std::size_t star_p = std::string::npos, star_n = 0;
  while (n < name.size()) {
    if (p < items.size() && items[p].kind == Item::star) {
      star_p = p++;
      star_n = n;
    } else if (p < items.size() && items[p].accepts(name[n])) {
      ++p;
      ++n;
    } else if (star_p != std::string::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].kind == Item::star) ++p;
  // The name is used up here, so leftover items mean no match, except stars, which may match
  // nothing.
  return p == items.size();
}

bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// ---- Walking ----

struct Component {
  std::string text;
  bool recursive = false;  // exactly "**"
  bool magic = false;
  bool hidden_ok = false;  // begins with "."
  bool any_name = false;   // a lone "*": every name matches
  // Filled for wildcard components other than "**"; empty for literal ones, which are looked up by
  // text.
  std::vector<Item> items;
};

// How a resolved directory lies to the root. With root /w/p, /w/p/src is inside, /w is an ancestor
// and /w/q is outside. Ancestors may be walked through because the root can be reached from them.
enum class Conf { inside, ancestor, outside };

struct Dir {
  std::string path;  // as joined
  std::string real;  // resolved
  Conf conf = Conf::inside;
  bool plain = true;  // path == real
};

struct Entry {
  std::string name;
  bool is_link = false;
  bool is_dir = false;
  bool is_file = false;
};

// Directories kept open for their entries, in the whole process, and the most there may be.
std::atomic<int> open_handles{0};
constexpr int MAX_OPEN_HANDLES = 64;

struct Listing {
  std::vector<Entry> entries;
  std::shared_ptr<const DirHandle> dir;  // with GlobOptions::keep_dirs, when one could be kept
};

// The entries of the directory at `path` into `listing` (none when it cannot be read or the
// walk is to stop). Only entries whose type the listing does not give, and links, are stat'ed.
void list_dir(const std::string& path, const GlobOptions& opt, Listing& listing, std::vector<DirEntry>& raw) {
  std::vector<Entry>& out = listing.entries;
  // Cleared before the stop check and the open, so an early return leaves no entries from an
  // earlier use.
  out.clear();
  listing.dir = nullptr;
  if (opt.stop && opt.stop()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  read_dir(fd, raw);
  out.reserve(raw.size());
  for (DirEntry& de : raw) {
    Entry e;
    unsigned char type = de.type;
    struct stat st {};
    if (type == DT_UNKNOWN) {
      // The link itself is examined, not its target, so that links are still recognised below. An
      // entry that has vanished meanwhile is dropped.
      if (::fstatat(fd, de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      e.is_link = true;
      // A dangling link stays in the listing as neither directory nor file, so its name can still
      // match.
      if (::fstatat(fd, de.name.c_str(), &st, 0) == 0) {
        e.is_dir = S_ISDIR(st.st_mode);
        e.is_file = S_ISREG(st.st_mode);
      }
    } else {
      e.is_dir = type == DT_DIR;
      e.is_file = type == DT_REG;
    }
    // Taking the name out of the scratch buffer leaves the listing independent of it, so deeper
    // levels can refill the buffer while this listing is still being iterated.
    e.name = std::move(de.name);
    out.push_back(std::move(e));
  }
  if (opt.keep_dirs && open_handles.load(std::memory_order_relaxed) < MAX_OPEN_HANDLES) {
    // The handle takes over the descriptor and closes it when its last holder goes; in the other
    // branch it must be closed here.
    listing.dir = std::make_shared<const DirHandle>(fd);
  } else {
    ::close(fd);
  }
}

std::string parent_of(const std::string& real) {
  const std::size_t slash = real.rfind('/');
  // "/a/b" gives "/a"; "/a" and "/" both give "/", so ".." cannot climb above the root directory.
  return slash == 0 || slash == std::string::npos ? "/" : real.substr(0, slash);
}

// Serves a single run, since comps_ is appended to and not reset. It holds references to the
// options and the callback, so both must outlive it.
class Walker {
 public:
  Walker(const GlobOptions& options, const std::function<void(GlobEntry&&)>& emit)
      : opt_(options), emit_(emit) {}

  void run(const std::string& base, std::string_view pattern) {
    Dir start;
    if (!pattern.empty() && pattern[0] == '/') {
      start.path = start.real = "/";
    } else {
      start.path = start.real = base;
    }
    start.conf = classify(start.real);
    std::size_t pos = 0;
    // Empty pieces are skipped, so "a//b" equals "a/b". For "src/" the last round starts at pos ==
    // size and finds an empty piece; the trailing slash is recorded in dirs_only_ below.
    while (pos <= pattern.size()) {
      const std::size_t slash = std::min(pattern.find('/', pos), pattern.size());
      const std::string_view text = pattern.substr(pos, slash - pos);
      if (!text.empty()) {
        Component c;
        c.text = text;
        c.recursive = text == "**";
        c.magic = has_magic(text);
        c.hidden_ok = text[0] == '.';
        if (c.magic && !c.recursive) c.items = compile(text);
        c.any_name = c.items.size() == 1 && c.items[0].kind == Item::star;
        if (!(c.recursive && !comps_.empty() && comps_.back().recursive)) comps_.push_back(std::move(c));
      }
      pos = slash + 1;
    }
    dirs_only_ = !pattern.empty() && pattern.back() == '/';
    if (start.conf == Conf::outside) return;
    // A pattern without components, such as "" or "/", matches the starting directory itself.
    if (comps_.empty()) {
      emit_dir(start);
      return;
    }
    expand(start, 0);
  }

 private:
  Conf classify(const std::string& real) const {
    if (opt_.root.empty() || is_inside(real, opt_.root)) return Conf::inside;
    if (is_inside(opt_.root, real)) return Conf::ancestor;
    return Conf::outside;
  }

  bool skipped(const std::string& path) const { return opt_.skip_dir && opt_.skip_dir(path); }

  Dir child(const Dir& d, const Entry& e) const {
    Dir c;
    c.path = join_path(d.path, e.name);
    if (e.is_link) {
      // A link's target may lie anywhere, so it is resolved and classified afresh, whatever the
      // state of the directory holding it.
      c.real = resolve_path(join_path(d.real, e.name));
      c.conf = classify(c.real);
      c.plain = false;
    } else {
      c.real = join_path(d.real, e.name);
      // A real directory beneath an inside one is inside too, which spares the check. Beneath an
      // ancestor it must be classified, as it may lead towards the root or away from it.
      c.conf = d.conf == Conf::inside ? Conf::inside : classify(c.real);
      c.plain = d.plain;
    }
    return c;
  }

  // False means not known, rather than outside: callers then have to validate the path themselves.
  // Links, and whatever is reached through one, are left to them.
  bool confined(const Dir& d, const Entry& e) const {
    if (opt_.root.empty()) return true;
    if (!d.plain || e.is_link) return false;
    return d.conf == Conf::inside || is_inside(join_path(d.real, e.name), opt_.root);
  }

  void emit_entry(const Dir& d, const Entry& e, const Listing* listing = nullptr) {
    if (dirs_only_ && !e.is_dir) return;
    emit_(GlobEntry{join_path(d.path, e.name), e.is_dir, e.is_file, confined(d, e), listing ? listing->dir : nullptr});
  }

  void emit_dir(const Dir& d) { emit_(GlobEntry{d.path, true, false, d.plain && d.conf == Conf::inside}); }

  // A directory to look into: not skipped, not outside, and not one already being walked. A
  // link a wildcard matched may not lead back into any directory the walk is in (else
  // "*/*/*/..." through a link to ".." would list the same folders again at every level);
  // a literal name goes where it says.
  bool enterable(const Dir& c, bool by_wildcard = false) const {
    if (c.conf == Conf::outside || skipped(c.path)) return false;
    // Without a link on the way each step goes strictly deeper, so no cycle is possible.
    if (c.plain) return true;
    for (const std::string& a : active_) {
      // True when the candidate is a directory being walked or contains one, so entering it would
      // come round again. With /p active, a link to /p is refused, but one to /p/src is followed.
      if (is_inside(a, c.real)) return false;
    }
    if (by_wildcard) {
      for (const std::string& a : entered_) {
        if (is_inside(a, c.real)) return false;
      }
    }
    return true;
  }

  // Whether expanding component `i + 1` and walking on with the "**" at `i` both list the same
  // directory, so one listing can serve both.
  bool shares_listing(std::size_t i) const { return i + 1 < comps_.size() && comps_[i + 1].magic; }

  void list(const std::string& path, Listing& out) { list_dir(path, opt_, out, raw_); }

  bool matches(const Component& comp, const std::string& name) {
    if (comp.any_name) return true;
    // The decoded name goes into a shared buffer, which saves an allocation per name.
    decode_into(name, name32_);
    return match_items(comp.items, name32_);
  }

  // Expands component `i` in `d`; `listed` is d's listing when the caller has it already.
  void expand(const Dir& d, std::size_t i, const Listing* listed = nullptr) {
    const Component& comp = comps_[i];
    const bool last = i + 1 == comps_.size();
    if (comp.recursive) {
      Listing own;
      if (shares_listing(i)) {
        list(d.path, own);
        listed = &own;
      }
      if (last) {
        emit_dir(d);
      } else {
        // The rest of the pattern is tried in this directory before the walk goes deeper, so its
        // own matches come before those of its subdirectories.
        expand(d, i + 1, listed);
      }
      walk_recursive(d, i, last, listed);
    } else if (comp.magic) {
      Listing own;
      if (!listed) {
        list(d.path, own);
        listed = &own;
      }
      // Remembered while the entries are expanded, so that a link matched by a later wildcard
      // cannot lead back here. Must be paired with the pop below.
      entered_.push_back(d.real);
      for (const Entry& e : listed->entries) {
        if (e.name[0] == '.' && !comp.hidden_ok) continue;
        if (!matches(comp, e.name)) continue;
        if (last) {
          emit_entry(d, e, listed);
        } else if (e.is_dir) {
          const Dir c = child(d, e);
          if (enterable(c, true)) expand(c, i + 1);
        }
      }
      entered_.pop_back();
    } else {
      expand_literal(d, i, last);
    }
  }

  void expand_literal(const Dir& d, std::size_t i, bool last) {
    const std::string& name = comps_[i].text;
    Dir c;
    c.path = join_path(d.path, name);
    Entry e;
    e.name = name;
    if (name == "." || name == "..") {
      // ".." is the parent of the resolved directory, not of the joined text: after a link to
      // /p/src it means /p.
      c.real = name == "." ? d.real : parent_of(d.real);
      c.conf = classify(c.real);
      c.plain = false;
      e.is_dir = true;
      e.is_link = true;  // never confined without a check
    } else {
      struct stat st {};
      // A literal name is looked up without listing its directory, so hidden names are found as
      // well.
      if (::lstat(c.path.c_str(), &st) != 0) return;
      e.is_link = S_ISLNK(st.st_mode);
      // A dangling link counts as neither directory nor file: it ends the expansion midway, but as
      // the last component it can still be emitted.
      if (e.is_link && ::stat(c.path.c_str(), &st) != 0) st.st_mode = 0;
      e.is_dir = S_ISDIR(st.st_mode);
      e.is_file = S_ISREG(st.st_mode);
      if (!last && !e.is_dir) return;
      c = child(d, e);
    }
    if (last) {
      emit_entry(d, e);
    } else if (enterable(c)) {
      expand(c, i + 1);
    }
  }

  // The one-or-more-levels part of "**" at component `i`, beneath `d`; `listed` as for expand.
  void walk_recursive(const Dir& d, std::size_t i, bool last, const Listing* listed) {
    Listing own;
    if (!listed) {
      list(d.path, own);
      listed = &own;
    }
    active_.push_back(d.real);
    for (const Entry& e : listed->entries) {
      if (e.name[0] == '.') continue;
      // Emitted before the enterable check, so a link back into the walk is still reported as a
      // match, just not followed.
      if (last) emit_entry(d, e, listed);
      if (!e.is_dir) continue;
      const Dir c = child(d, e);
      if (!enterable(c)) continue;
      Listing child_listing;
      const Listing* child_listed = nullptr;
      if (shares_listing(i)) {
        list(c.path, child_listing);
        child_listed = &child_listing;
      }
      if (!last) expand(c, i + 1, child_listed);
      // The same listing serves both the component after "**" and the walk below, so a directory
      // is read once for the two.
      walk_recursive(c, i, last, child_listed);
    }
    active_.pop_back();
  }

  const GlobOptions& opt_;
  const std::function<void(GlobEntry&&)>& emit_;
  std::vector<Component> comps_;
  bool dirs_only_ = false;
  std::vector<std::string> active_;   // resolved directories of the "**" walk in progress
  std::vector<std::string> entered_;  // resolved directories a wildcard component is expanding in
  std::vector<DirEntry> raw_;        // listing scratch
  std::u32string name32_;            // matching scratch
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  // Just a literal leading "." in the pattern admits hidden names; "[.]a" does not match ".a".
  if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
  return match_items(compile(pattern), decode(name));
}

// Takes ownership of the descriptor and counts it against MAX_OPEN_HANDLES until the destructor
// runs.
DirHandle::DirHandle(int fd) : fd_(fd) { open_handles.fetch_add(1, std::memory_order_relaxed); }

DirHandle::~DirHandle() {
  ::close(fd_);
  open_handles.fetch_sub(1, std::memory_order_relaxed);
}

void read_dir(int fd, std::vector<DirEntry>& out) {
  out.clear();
  // The records are read in place as dirent64, so the buffer needs that type's alignment.
  alignas(dirent64) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    // Zero marks the end and a negative value an error; either way the entries gathered so far
    // stay in the output.
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* de = reinterpret_cast<const dirent64*>(buf + off);
      // Records vary in length, so the step comes from the record itself.
      off += de->d_reclen;
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      out.push_back(DirEntry{name, de->d_type});
    }
  }
}

void glob_walk(const std::string& base, std::string_view pattern, const GlobOptions& options,
               const std::function<void(GlobEntry&&)>& emit) {
  Walker(options, emit).run(base, pattern);
}

}  // namespace tavio::tools::detail
