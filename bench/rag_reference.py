#!/usr/bin/env python3
"""The project retrieval index written plainly in Python, as the yardstick of bench/rag_bench.sh.

Same walk, same pieces, same BM25 (Okapi, k1 1.5, b 0.75, negative idf replaced by 0.25 times
the mean idf), same query text and the same cache file bytes as agent/rag, with nothing done
for speed: dictionaries, one pass per query token over every piece, as the usual BM25 library
does it (without numpy, which this machine does not have).

    rag_reference.py PROJECT QUERIES OUT_DIR

Builds the index (timed), writes its cache file to OUT_DIR/cache.json, runs every line of
QUERIES as a query (timed), and writes OUT_DIR/reference.json: the timings, the counts, and for
each query its text answer and its ten best pieces with their scores.
"""
import hashlib
import json
import math
import os
import re
import sys
import time

SKIP_DIRS = {"dist", "build", "target", "vendor", "__pycache__", "node_modules", ".git", ".idea", ".venv", ".cache"}
SKIP_EXTS = {".a", ".o", ".gz", ".so", ".bin", ".dll", ".eot", ".exe", ".gif", ".ico", ".jpg", ".pdf", ".png",
             ".pyc", ".pyo", ".svg", ".tar", ".ttf", ".zip", ".lock", ".woff", ".woff2"}
CODE_EXTS = {".js", ".md", ".py", ".rs", ".sh", ".ts", ".css", ".env", ".jsx", ".php", ".sql", ".tsx", ".txt",
             ".xml", ".yml", ".html", ".json", ".toml", ".twig", ".yaml"}
CACHE_FILE = ".tavio-rag-cache.json"
CHUNK_SIZE = 600
CHUNK_OVERLAP = 100
K1, B, EPSILON = 1.5, 0.75, 0.25

# Unicode White_Space, which both sides split and trim at.
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a" \
        "\u2028\u2029\u202f\u205f\u3000"
TOKEN = re.compile("[^" + re.escape(WHITE) + "]+")

PATTERNS = {
    ".php": re.compile(r"^(?:(?:abstract|final)\s+)?(?:class|interface|trait|enum|function)\s+"),
    ".py": re.compile(r"^(?:class|def|async\s+def)\s+"),
    ".js": re.compile(r"^(?:export\s+)?(?:class|function|const|interface|type)\s+"),
    ".ts": re.compile(r"^(?:export\s+)?(?:class|function|const|interface|type)\s+"),
}


def extension(name):
    stem = name.lstrip(".")
    dot = stem.rfind(".")
    return stem[dot:].lower() if dot >= 0 else ""


def should_index(abs_path):
    if any(part in SKIP_DIRS for part in abs_path.split("/")):
        return False
    ext = extension(os.path.basename(abs_path))
    return ext == "" or (ext not in SKIP_EXTS and ext in CODE_EXTS)


def read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-8", errors="replace").replace("\r\n", "\n").replace("\r", "\n")
    return data, text


def split_by_structure(text, rel_path):
    pattern = PATTERNS.get(extension(os.path.basename(rel_path)))
    if pattern is None:
        return []
    pieces, block, start = [], "", 1
    for number, line in enumerate(text.split("\n"), 1):
        if pattern.match(line.strip(WHITE)) and block.strip(WHITE):
            pieces.append((block.strip(WHITE), start))
            block, start = "", number
        block += line + "\n"
    if block.strip(WHITE):
        pieces.append((block.strip(WHITE), start))
    if len(pieces) <= 1 and len(text) > 2 * CHUNK_SIZE:
        return []
    return pieces


def split_by_size(text):
    pieces, current, start = [], "", 1
    for number, line in enumerate(text.split("\n"), 1):
        current += line + "\n"
        if len(current) >= CHUNK_SIZE:
            pieces.append((current.strip(WHITE), start))
            current = current[-CHUNK_OVERLAP:]
            start = number - current.count("\n") + 1
    if current.strip(WHITE):
        pieces.append((current.strip(WHITE), start))
    return [p for p in pieces if p[0]]


def chunk_file(text, rel_path):
    if not text.strip(WHITE):
        return []
    return split_by_structure(text, rel_path) or split_by_size(text)


def tokenize(text):
    return TOKEN.findall(text.lower())


class BM25:
    def __init__(self, documents):
        self.doc_freqs, self.doc_len, df = [], [], {}
        for doc in documents:
            tokens = tokenize(doc)
            self.doc_len.append(len(tokens))
            freqs = {}
            for t in tokens:
                freqs[t] = freqs.get(t, 0) + 1
            self.doc_freqs.append(freqs)
            for t in freqs:
                df[t] = df.get(t, 0) + 1
        n = len(documents)
        self.avgdl = sum(self.doc_len) / n
        self.idf, negative, total = {}, [], 0.0
        for t, f in df.items():
            v = math.log(n - f + 0.5) - math.log(f + 0.5)
            self.idf[t] = v
            total += v
            if v < 0:
                negative.append(t)
        eps = EPSILON * (total / len(self.idf))
        for t in negative:
            self.idf[t] = eps

    def get_scores(self, query):
        scores = [0.0] * len(self.doc_freqs)
        for q in tokenize(query):
            idf = self.idf.get(q) or 0.0
            for i, freqs in enumerate(self.doc_freqs):
                tf = freqs.get(q) or 0
                scores[i] += idf * (tf * (K1 + 1) / (tf + K1 * (1 - B + B * self.doc_len[i] / self.avgdl)))
        return scores


class ProjectRAG:
    def __init__(self, project_path):
        self.project_path = project_path
        self.chunks, self.file_hashes, self.bm25 = [], {}, None

    def build_index(self, cache_path):
        self.chunks, self.file_hashes = [], {}
        for root, dirs, files in os.walk(self.project_path):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith(".")]
            for name in files:
                if name == CACHE_FILE:
                    continue
                path = os.path.join(root, name)
                if not should_index(path):
                    continue
                rel = os.path.relpath(path, self.project_path)
                try:
                    data, text = read_text(path)
                except OSError:
                    continue
                pieces = chunk_file(text, rel)
                if pieces:
                    self.chunks.extend({"path": rel, "content": c, "start_line": s} for c, s in pieces)
                    self.file_hashes[rel] = hashlib.md5(data).hexdigest()
        if self.chunks:
            self.bm25 = BM25([c["content"] for c in self.chunks])
        with open(cache_path, "w", encoding="ascii") as f:
            json.dump({"file_hashes": self.file_hashes, "chunks": self.chunks}, f, separators=(",", ":"))
        return len(self.chunks)

    def ranked(self, prompt):
        scores = self.bm25.get_scores(prompt)
        order = sorted(range(len(scores)), key=lambda i: -scores[i])  # stable: ties in index order
        return [(i, scores[i]) for i in order if scores[i] > 0]

    def query(self, prompt, max_chars=30000):
        if self.bm25 is None or not self.chunks:
            return ""
        taken, total = [], 0
        for i, _ in self.ranked(prompt):
            c = self.chunks[i]
            part = "--- %s:%d ---\n%s" % (c["path"], c["start_line"], c["content"])
            if total + len(part) > max_chars:
                break
            total += len(part)
            taken.append((part, c["path"]))
        if not taken:
            return ""
        header = "[RAG: %d chunks from %d files]" % (len(taken), len({p for _, p in taken}))
        return header + "\n\n" + "\n\n".join(part for part, _ in taken)


def main():
    project, queries_file, out_dir = sys.argv[1:4]
    with open(queries_file, encoding="utf-8") as f:
        queries = [q for q in f.read().split("\n") if q.strip()]
    rag = ProjectRAG(project)
    wall, cpu = time.perf_counter(), time.process_time()
    pieces = rag.build_index(os.path.join(out_dir, "cache.json"))
    build_s = {"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu}

    answers, top = {}, {}
    wall, cpu = time.perf_counter(), time.process_time()
    for q in queries:
        answers[q] = rag.query(q)
    query_s = {"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu}
    for q in queries:
        top[q] = [[rag.chunks[i]["path"], rag.chunks[i]["start_line"], s] for i, s in rag.ranked(q)[:10]]

    with open(os.path.join(out_dir, "reference.json"), "w", encoding="utf-8") as f:
        json.dump({"build_s": build_s, "query_s": query_s, "queries": len(queries), "pieces": pieces,
                   "files": len(rag.file_hashes), "answers": answers, "top": top}, f)


if __name__ == "__main__":
    main()
