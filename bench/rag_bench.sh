#!/usr/bin/env bash
# Times the project retrieval index against a plain Python one (bench/rag_reference.py) and
# against reading the files, in one run, on a copy of the machine's Python standard library:
#   build          ProjectRAG::build_index          vs  the Python build, and vs the plain read
#   queries        ProjectRAG::query, all queries   vs  the Python queries
#   update         update_file after one changed file (median size; the largest)  vs  a full build
# and checks that both give the same answers, the same ten best pieces (scores within 1e-9
# relative) and the same cache file bytes.
#
# Settings (environment): BUILD_DIR (default build/release), BENCH_DIR (/tmp/tavio-rag-bench),
# CORPUS (/usr/lib/python3.11, or the newest /usr/lib/python3.*), RUNS (5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
work="${BENCH_DIR:-/tmp/tavio-rag-bench}"
runs="${RUNS:-5}"
corpus="${CORPUS:-}"
if [ -z "$corpus" ]; then
  corpus=/usr/lib/python3.11
  [ -d "$corpus" ] || corpus=$(ls -d /usr/lib/python3.* 2>/dev/null | sort -V | tail -n 1)
fi
[ -d "$corpus" ] || { echo "no corpus folder (set CORPUS)" >&2; exit 1; }

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target rag_bench >/dev/null
bench="$build/bench/rag_bench"

proj="$work/proj"
if [ ! -f "$work/ready" ] || [ "$(cat "$work/ready")" != "$corpus" ]; then
  echo "Copying $corpus to $proj ..."
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "$corpus" "$proj"
  # Links and special files are dropped: both sides must read the same files.
  find "$proj" -type l -delete
  echo "$corpus" >"$work/ready"
fi
rm -f "$proj/.tavio-rag-cache.json"

queries="$work/queries.txt"
cat >"$queries" <<'EOF'
socket connect timeout
parse http header
json decode error
thread lock acquire release
def __init__(self):
import os
subprocess popen communicate
unicode normalize
datetime timezone utc
regular expression compile
class TestCase
asyncio event loop run_until_complete
zipfile extract
email message header encoding
tarfile open
hashlib md5 digest
random shuffle
path join dirname
csv reader writer
logging handler format
EOF

out="$work/out"
rm -rf "$out"
mkdir -p "$out"
cat "$(find "$proj" -type f | head -n 1)" >/dev/null
echo "Corpus: $corpus ($(find "$proj" -type f | wc -l) files, $(du -sh "$proj" | cut -f1)); $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$proj" "$queries" "$out" "$runs"
cp "$proj/.tavio-rag-cache.json" "$out/cpp-cache.json"
python3 "$root/bench/rag_reference.py" "$proj" "$queries" "$out"

python3 - "$out" <<'EOF'
import json, sys
out = sys.argv[1]
c = json.load(open(out + "/bench.json"))
p = json.load(open(out + "/reference.json"))
ms = lambda t: "wall %10.2f ms   cpu %10.2f ms" % (t["wall"] * 1000, t["cpu"] * 1000)
nq = c["queries"]
print("%d files, %.1f MB read; %d pieces from %d files (Python: %d pieces, %d files)" % (
    c["read_files"], c["read_bytes"] / 2**20, c["pieces"], c["files"], p["pieces"], p["files"]))
print()
print("%-42s %s" % ("plain read of every indexed file (floor)", ms(c["read_s"])))
print("%-42s %s" % ("  + MD5 of each", ms(c["hash_s"])))
print("%-42s %s" % ("  + the cut into pieces", ms(c["chunk_s"])))
print("%-42s %s" % ("build_index (C++, cache file written)", ms(c["build_s"])))
print("%-42s %s" % ("build_index (Python reference)", ms(p["build_s"])))
print("%-42s %s" % ("load_cache (C++)", ms(c["load_s"])))
print("%-42s %s" % ("%d queries (C++)" % nq, ms(c["query_s"])))
print("%-42s %s" % ("%d queries (Python reference)" % nq, ms(p["query_s"])))
for key, what in (("update_median", "a median-size file"), ("update_largest", "the largest file")):
    print("%-42s %s   (%s, %d bytes)" % ("update_file, %s (C++)" % what, ms(c[key]), c[key]["file"], c[key]["bytes"]))
print()
ratio = lambda a, b, k: a[k] / b[k]
rows = [
    ("build: Python / C++", lambda k: ratio(p["build_s"], c["build_s"], k), ">= 30", lambda v: v >= 30),
    ("build: C++ / plain read", lambda k: ratio(c["build_s"], c["read_s"], k), "<= 3", lambda v: v <= 3),
    ("queries: Python / C++", lambda k: ratio(p["query_s"], c["query_s"], k), ">= 100", lambda v: v >= 100),
    ("update, median file: % of a build", lambda k: 100 * ratio(c["update_median"], c["build_s"], k), "< 1", lambda v: v < 1),
    ("update, largest file: % of a build", lambda k: 100 * ratio(c["update_largest"], c["build_s"], k), "< 1", lambda v: v < 1),
]
print("%-36s %10s %10s   target" % ("", "wall", "cpu"))
for name, value, target, ok in rows:
    w, u = value("wall"), value("cpu")
    print("%-36s %10.2f %10.2f   %-7s wall %s, cpu %s" % (name, w, u, target, "met" if ok(w) else "NOT MET",
                                                          "met" if ok(u) else "NOT MET"))

problems = []
if (c["pieces"], c["files"]) != (p["pieces"], p["files"]):
    problems.append("different counts")
if open(out + "/cpp-cache.json", "rb").read() != open(out + "/cache.json", "rb").read():
    problems.append("different cache files")
for q in c["answers"]:
    if c["answers"][q] != p["answers"][q]:
        problems.append("different answer to %r" % q)
    a, b = c["top"][q], p["top"][q]
    if [x[:2] for x in a] != [x[:2] for x in b] or any(abs(x[2] - y[2]) > 1e-9 * max(1, abs(y[2])) for x, y in zip(a, b)):
        problems.append("different best pieces for %r" % q)
if not c["update_matches_rebuild"]:
    problems.append("the updated index scores unlike a fresh build")
print()
print("results: " + ("identical (answers, ten best pieces and scores, cache file bytes)" if not problems else "; ".join(problems)))
sys.exit(1 if problems else 0)
EOF
