#!/usr/bin/env node
// UI benchmark, run by hand: `(cd ui && npm ci && npm run build) && node bench/ui_bench.mjs`
//
// In headless Chromium, against the built UI (ui/dist), with the agent replaced by an
// in-page stand-in socket so only the UI's own work is measured:
//   1. stream an answer of 40,000 deltas of 50 characters (2 MB), each delivered as its own
//      task, and report the time per delta handled and the frames drawn meanwhile (the
//      longest, and how many took over 50 ms); then check that the whole answer is in the
//      page and that selecting all of it copies it as streamed. The answers: plain prose
//      with inline code; a mix of paragraphs and fenced python blocks, streamed as the first
//      answer of the page (the blocks are coloured once the turn is over, which loads the
//      editor: the time that takes and the longest frame meanwhile are reported too) and
//      then as a second one (the editor is loaded: blocks are coloured as they close);
//   2. stream an answer at a model's pace: about 20 KB of Markdown (headings, lists, a task
//      list, a table, links, emphasis, code blocks) in pieces of 3 to 8 characters, 80 a second,
//      and report every frame drawn meanwhile: the longest must stay under 50 ms;
//   3. load a file tree of 20,000 nodes and report the time until it is drawn, then
//      scroll through it and report the longest frame.
// Each figure is printed beside a reference measured in the same run: the same frames
// delivered to a handler that only parses them (the floor for any UI).
//
// Every page is left alone until the editor it loads while idle after start is in (a person
// reads the screen before asking): the time that takes and the longest frame meanwhile are
// printed once. The answers are Markdown: what the page shows is checked against the text
// without its line breaks (Markdown draws most of them as block boundaries).
//
// Settings (environment): DELTAS (40000), CONTENT ("plain,mixed"), TREE_NODES (20000), UI_DIST,
// PACE (pieces a second, 80), PACE_CHARS (20000), PARTS ("stream,pace,tree"),
// SHOW_LONG_FRAMES=1 prints each frame over 50 ms with the scripts that ran in it,
// EXTRA_CSS adds a style sheet to the page.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { existsSync, readdirSync, readFileSync } from 'node:fs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const ui = join(root, 'ui');
const require = createRequire(join(ui, 'package.json'));
// UI_DIST names another build to measure (for example one of an older commit).
const dist = process.env.UI_DIST ?? join(ui, 'dist');
if (!existsSync(join(dist, 'index.html'))) {
  console.error(`${dist} is missing: run \`npm run build\` in ui/ first`);
  process.exit(2);
}
const { startStaticServer } = await import(join(ui, 'e2e', 'staticServer.mjs'));
const { launchBrowser } = await import(join(ui, 'e2e', 'browser.mjs'));
void require;

const DELTAS = Number(process.env.DELTAS ?? 40000);
const CONTENTS = (process.env.CONTENT ?? 'plain,mixed').split(',');
const LONG_FRAME = 50;
const DELTA_CHARS = 50;
const TREE_NODES = Number(process.env.TREE_NODES ?? 20000);
const PACE = Number(process.env.PACE ?? 80);
const PACE_CHARS = Number(process.env.PACE_CHARS ?? 20000);
const PARTS = (process.env.PARTS ?? 'stream,pace,tree').split(',');

/** Replaces the page's WebSocket with a stand-in agent the benchmark drives. */
const fakeAgent = () => {
  localStorage.setItem('tavio-code-token', 'bench');
  localStorage.setItem('tavio-code-user', '{"name":"Bench"}');
  class FakeAgentSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.onopen = this.onmessage = this.onclose = this.onerror = null;
      window.__agent = this;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.({});
      }, 0);
    }
    send() {}
    close() {
      this.readyState = 3;
    }
  }
  window.WebSocket = FakeAgentSocket;

  /**
   * Delivers frames one per task (as a socket would) and measures the handler time and the
   * time between animation frames meanwhile (`frames`, in ms).
   */
  window.__deliver = (frames, handler) =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      let i = 0;
      let handled = 0;
      const gaps = [];
      let lastFrame = performance.now();
      let running = true;
      const longFrames = [];
      window.__longFrames = longFrames;
      let observer = null;
      try {
        observer = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            if (e.duration < 50) continue;
            longFrames.push({
              delta: i,
              duration: Math.round(e.duration),
              blocking: Math.round(e.blockingDuration),
              styleAndLayout: Math.round(e.startTime + e.duration - e.styleAndLayoutStart),
              render: Math.round(e.startTime + e.duration - e.renderStart),
              scripts: e.scripts.map((x) => `${x.invoker}:${x.sourceFunctionName}:${Math.round(x.duration)}`).slice(0, 5),
            });
          }
        });
        observer.observe({ type: 'long-animation-frame' });
      } catch {}
      const onFrame = (t) => {
        gaps.push(t - lastFrame);
        lastFrame = t;
        if (running) requestAnimationFrame(onFrame);
      };
      requestAnimationFrame(onFrame);
      const start = performance.now();
      channel.port1.onmessage = () => {
        const t0 = performance.now();
        handler({ data: frames[i++] });
        handled += performance.now() - t0;
        if (i < frames.length) channel.port2.postMessage(0);
        else
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              running = false;
              observer?.disconnect();
              resolve({ total: performance.now() - start, handled, frames: gaps });
            }),
          );
      };
      channel.port2.postMessage(0);
    });
};

const WORDS = 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore'.split(' ');
const NAMES = ['config', 'user_id', 'parse()', 'items', 'npm ci', 'max_len', 'os.path', 'None'];

/** A seeded pseudo-random generator: every run streams the same answer. */
function rng(seed) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

/**
 * The answer to stream, at least `chars` long, and the text it shows (without the backticks
 * of inline code, the fences and their language tags). Plain: lines of prose with inline
 * code. Mixed: paragraphs, and after every third or so a fenced python block.
 */
function answer(kind, chars, seed) {
  const rand = rng(seed);
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const text = [];
  const shown = [];
  let length = 0;
  const add = (t, s) => {
    text.push(t);
    shown.push(s);
    length += t.length;
  };
  const proseLine = () => {
    let t = '';
    let s = '';
    for (let w = 0; w < 10; w++) {
      if (rand() < 0.15) {
        const n = pick(NAMES);
        t += `\`${n}\` `;
        s += `${n} `;
      } else {
        const word = pick(WORDS) + ' ';
        t += word;
        s += word;
      }
    }
    return [t.trimEnd() + '\n', s.trimEnd() + '\n'];
  };
  while (length < chars) {
    if (kind === 'plain') {
      add(...proseLine());
      continue;
    }
    const lines = 2 + Math.floor(rand() * 5);
    for (let l = 0; l < lines; l++) add(...proseLine());
    add('\n', '\n');
    if (rand() < 0.35) {
      let code = '';
      const rows = 8 + Math.floor(rand() * 20);
      for (let r = 0; r < rows; r++) {
        const indent = '    '.repeat(Math.floor(rand() * 3));
        code += rand() < 0.2 ? `${indent}# ${pick(WORDS)} ${pick(WORDS)}\n` : `${indent}${pick(WORDS)}_${r} = ${pick(WORDS)}(${r}, "${pick(WORDS)}")\n`;
      }
      add('```python\n' + code + '```\n', code + '\n');
    }
  }
  return { text: text.join(''), shown: shown.join('') };
}

function deltaFrames(text) {
  const frames = [];
  for (let i = 0; i * DELTA_CHARS < text.length; i++) {
    frames.push(JSON.stringify({ type: 'content_delta', content: text.slice(i * DELTA_CHARS, (i + 1) * DELTA_CHARS) }));
  }
  return frames;
}

/** Frame figures: the longest, the 99th percentile, how many were long. */
function frameStats(gaps) {
  const sorted = [...gaps].sort((x, y) => x - y);
  return {
    count: gaps.length,
    max: sorted.at(-1) ?? 0,
    p99: sorted[Math.floor(0.99 * (sorted.length - 1))] ?? 0,
    long: gaps.filter((g) => g > LONG_FRAME).length,
  };
}

function treeFrame() {
  // 20 top-level folders (drawn expanded), each with sub-folders and files.
  let count = 0;
  const tree = [];
  for (let d = 0; count < TREE_NODES; d++) {
    const dir = { name: `pkg${d}`, path: `pkg${d}`, type: 'directory', children: [] };
    count++;
    for (let s = 0; s < 10 && count < TREE_NODES; s++) {
      const sub = { name: `mod${s}`, path: `pkg${d}/mod${s}`, type: 'directory', children: [] };
      count++;
      for (let f = 0; f < 99 && count < TREE_NODES; f++) {
        sub.children.push({ name: `file${f}.ts`, path: `pkg${d}/mod${s}/file${f}.ts`, type: 'file', size: 1000 + f });
        count++;
      }
      dir.children.push(sub);
    }
    for (let f = 0; f < 900 && count < TREE_NODES; f++) {
      dir.children.push({ name: `top${f}.py`, path: `pkg${d}/top${f}.py`, type: 'file', size: f });
      count++;
    }
    tree.push(dir);
  }
  return { frame: JSON.stringify({ type: 'file_tree', tree, root: '/bench' }), count };
}

const fmt = (n, d = 3) => n.toFixed(d);

/**
 * CPU time (ms) used so far by the browser and all its processes (renderer, GPU, utilities),
 * read from /proc. On a machine shared with other work, wall time grows with the others' load;
 * CPU time much less so. Null where /proc cannot be read.
 */
function browserCpuMs() {
  try {
    const procs = new Map();
    for (const pid of readdirSync('/proc')) {
      if (!/^\d+$/.test(pid)) continue;
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
        procs.set(pid, { ppid: f[1], ticks: Number(f[11]) + Number(f[12]), root: cmd.includes('tavio-chromium-') && !cmd.includes('--type=') });
      } catch {}
    }
    const ours = new Set([...procs].filter(([, p]) => p.root).map(([pid]) => pid));
    for (let grew = true; grew; ) {
      grew = false;
      for (const [pid, p] of procs) if (!ours.has(pid) && ours.has(p.ppid)) grew = ours.add(pid) && true;
    }
    if (ours.size === 0) return null;
    return [...ours].reduce((n, pid) => n + procs.get(pid).ticks, 0) * 10; // ticks of 10 ms
  } catch {
    return null;
  }
}

/**
 * Waits until the editor the page loads while idle is in, and the page has been quiet for a
 * second (a build that does not load it ahead is waited for 6 s). Answers the time and the
 * longest frame meanwhile, or null.
 */
async function editorLoadedWhileIdle(page) {
  return page.evaluate(async () => {
    const t0 = performance.now();
    let last = t0;
    let longest = 0;
    let quietSince = t0;
    let loadedAt = null;
    while (performance.now() - t0 < 30000) {
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      const gap = now - last;
      last = now;
      longest = Math.max(longest, gap);
      if (gap > 50) quietSince = now;
      loadedAt ??= performance.getEntriesByType('resource').some((e) => /\/monacoSetup-[^/]*\.js$/.test(e.name)) ? now : null;
      if (loadedAt === null && now - t0 > 6000) return null;
      if (loadedAt !== null && now - quietSince > 1000 && now - loadedAt > 1000) return { ms: quietSince - t0, longest };
    }
    return { ms: performance.now() - t0, longest };
  });
}
let editorFigures = null;

/** A fresh page with the stand-in agent and a folder open, ready to chat. */
async function openApp(context, origin) {
  const page = await context.newPage();
  await page.addInitScript(fakeAgent);
  await page.goto(origin + '/');
  await page.waitForFunction(() => window.__agent?.readyState === 1 && document.querySelector('.input-textarea'));
  const editor = await editorLoadedWhileIdle(page);
  if (!editorFigures) {
    editorFigures = editor;
    console.log(
      editor
        ? `editor loaded while idle: quiet ${fmt(editor.ms, 0)} ms after start, longest frame meanwhile ${fmt(editor.longest, 1)} ms`
        : 'editor not loaded ahead by this build',
    );
  }
  if (process.env.EXTRA_CSS) await page.addStyleTag({ content: process.env.EXTRA_CSS });
  // A chat message needs an open folder (the fake agent takes any path).
  page.once('dialog', (d) => d.accept('/bench'));
  await page.getByText('Abrir pasta...').click();
  return page;
}

/**
 * Streams one answer into `page` as a new turn and prints its figures. `reference` measures
 * the same frames delivered to a parse-only handler first.
 */
async function streamBench(page, label, kind, reference, seed = 7) {
  const { text, shown: expected } = answer(kind, DELTAS * DELTA_CHARS, seed);
  const frames = deltaFrames(text);
  const deltas = frames.length;
  const refCpu = browserCpuMs();
  const ref = reference
    ? await page.evaluate(async (frames) => {
        let text = '';
        return window.__deliver(frames, (ev) => {
          text += JSON.parse(ev.data).content;
        });
      }, frames)
    : null;
  if (ref && refCpu !== null) ref.cpu = browserCpuMs() - refCpu;
  await page.fill('.input-textarea', 'stream please');
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.__agent.onmessage({ data: '{"type":"status","status":"thinking"}' }));
  const cpu0 = browserCpuMs();
  const stream = await page.evaluate(async (frames) => {
    const sock = window.__agent;
    return window.__deliver(frames, (ev) => sock.onmessage(ev));
  }, frames);
  const cpu = cpu0 === null ? null : browserCpuMs() - cpu0;
  const longFrames = await page.evaluate(() => window.__longFrames);
  // The last frames: the answer is done (the buffer moves into the message).
  const done = await page.evaluate(async () => {
    const t0 = performance.now();
    window.__agent.onmessage({ data: '{"type":"done","usage":{"rounds":1}}' });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return performance.now() - t0;
  });
  // All of the answer is in the page, and selecting the bubble copies it as shown.
  const drawn = await page.evaluate(() => {
    const bubble = [...document.querySelectorAll('.message.assistant .message-bubble')].at(-1);
    const selection = getSelection();
    selection.selectAllChildren(bubble);
    const copied = selection.toString();
    selection.removeAllRanges();
    return { text: bubble.textContent, copied };
  });
  // Code blocks the turn left plain are coloured once it is over: wait for all of them.
  const colours = await page.evaluate(async () => {
    const bubble = [...document.querySelectorAll('.message.assistant .message-bubble')].at(-1);
    const blocks = bubble.querySelectorAll('.code-block').length;
    const colored = () => bubble.querySelectorAll('.code-block code.colored').length;
    const atDone = colored();
    const t0 = performance.now();
    let last = t0;
    let longest = 0;
    while (colored() < blocks && performance.now() - t0 < 120000) {
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }
    return { blocks, atDone, colored: colored(), ms: performance.now() - t0, longest };
  });
  const s = frameStats(stream.frames);
  const r = ref && frameStats(ref.frames);
  // Line breaks are left out: Markdown draws most of them as block boundaries.
  const want = expected.replace(/\n/g, '');
  const check = (drawn) => {
    const got = drawn.replace(/\n/g, '');
    if (got === want) return 'all of it';
    let at = 0;
    while (got[at] === want[at]) at++;
    return `MISMATCH (${got.length} of ${want.length} characters, from ${at}: ${JSON.stringify(got.slice(at, at + 40))})`;
  };
  const vs = (figures) => (ref ? `   (reference ${figures()})` : '');
  console.log(`stream (${label}): ${deltas} deltas of ${DELTA_CHARS} characters, ${text.length} in all`);
  console.log(`  in the page              ${check(drawn.text)}; select-all copies ${check(drawn.copied)} (line breaks not compared)`);
  console.log(`  handler time per delta   ${fmt(stream.handled / deltas, 4)} ms${vs(() => `parse-only ${fmt(ref.handled / deltas, 4)} ms`)}`);
  console.log(
    `  wall time per delta      ${fmt(stream.total / deltas, 4)} ms${vs(() => `${fmt(ref.total / deltas, 4)} ms, ratio ${fmt(stream.total / ref.total, 2)}`)}`,
  );
  if (cpu !== null) {
    console.log(`  browser CPU per delta    ${fmt(cpu / deltas, 4)} ms${vs(() => `${fmt(ref.cpu / deltas, 4)} ms`)} (all its processes)`);
  }
  console.log(`  frames                   ${s.count}, over ${LONG_FRAME} ms: ${s.long}, 99th percentile ${fmt(s.p99, 1)} ms${vs(() => `${r.count}, ${r.long}, ${fmt(r.p99, 1)} ms`)}`);
  console.log(`  LONGEST FRAME            ${fmt(s.max, 1)} ms${vs(() => `${fmt(r.max, 1)} ms`)}`);
  console.log(`  answer done, two frames  ${fmt(done, 1)} ms`);
  if (colours.blocks > 0) {
    console.log(
      `  code blocks              ${colours.blocks}, coloured while streaming ${colours.atDone}, all ${colours.colored} coloured ${fmt(colours.ms, 0)} ms after the answer, longest frame meanwhile ${fmt(colours.longest, 1)} ms`,
    );
  }
  if (process.env.SHOW_LONG_FRAMES) for (const f of longFrames) console.log('   ', JSON.stringify(f));
  return s.max;
}

/**
 * An answer in Markdown as a model writes one, at least `chars` long: sections with a heading,
 * paragraphs with emphasis, inline code and links, a bulleted, a numbered and a task list, a
 * quote, a table and code blocks in a few languages, in turn.
 */
function markdownAnswer(chars, seed) {
  const rand = rng(seed);
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const sentence = () => {
    const words = [];
    for (let w = 0; w < 8 + Math.floor(rand() * 10); w++) {
      const r = rand();
      const word = pick(WORDS);
      words.push(r < 0.08 ? `\`${pick(NAMES)}\`` : r < 0.12 ? `**${word}**` : r < 0.15 ? `*${word}*` : r < 0.16 ? `[${word}](https://example.com/${word})` : word);
    }
    return words.join(' ') + '.';
  };
  const paragraph = () => Array.from({ length: 2 + Math.floor(rand() * 3) }, sentence).join(' ') + '\n\n';
  const code = {
    python: () => 'def handle(items):\n    for i, item in enumerate(items):\n        if item is None:\n            continue\n        print(f"{i}: {item!r}")\n    return len(items)\n',
    typescript: () => 'export function total(xs: number[]): number {\n  let sum = 0;\n  for (const x of xs) sum += x; // add\n  return sum;\n}\n',
    bash: () => 'npm ci\nnpm run build && node bench/ui_bench.mjs\ngrep -rn "TODO" src/ | wc -l\n',
  };
  const sections = [
    () => paragraph() + paragraph(),
    () => Array.from({ length: 4 }, () => `- ${sentence()}\n`).join('') + '\n',
    () => Array.from({ length: 4 }, (_, i) => `${i + 1}. ${sentence()}\n`).join('') + '\n',
    () => Array.from({ length: 4 }, () => `- [${rand() < 0.5 ? 'x' : ' '}] ${sentence()}\n`).join('') + '\n',
    () => `> ${sentence()}\n> ${sentence()}\n\n`,
    () => {
      const rows = Array.from({ length: 8 }, (_, i) => `| \`${pick(NAMES)}\` | ${pick(WORDS)} ${pick(WORDS)} | ${i * 37} |\n`).join('');
      return '| Nome | Descricao | Valor |\n|:-----|-----------|------:|\n' + rows + '\n';
    },
    () => {
      const lang = pick(Object.keys(code));
      return paragraph() + '```' + lang + '\n' + code[lang]() + '```\n\n';
    },
  ];
  let text = '';
  for (let i = 0; text.length < chars; i++) text += `## ${pick(WORDS)} ${pick(WORDS)} ${i + 1}\n\n` + sections[i % sections.length]();
  return text;
}

/**
 * Streams `text` as a model's answer arrives: pieces of 3 to 8 characters, `rate` a second,
 * each delivered by itself. Every frame drawn meanwhile is measured; so are the frames while
 * the same pieces go, at the same pace, to a handler that only parses them (the reference: what
 * the machine itself costs, other programs' work included).
 */
async function paceBench(page, text, rate) {
  const rand = rng(11);
  const pieces = [];
  for (let at = 0; at < text.length; ) {
    const n = 3 + Math.floor(rand() * 6);
    pieces.push(JSON.stringify({ type: 'content_delta', content: text.slice(at, at + n) }));
    at += n;
  }
  await page.fill('.input-textarea', 'explain please');
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.__agent.onmessage({ data: '{"type":"status","status":"thinking"}' }));
  const paced = async ({ pieces, rate, reference }) => {
    const sock = reference ? { onmessage: (ev) => JSON.parse(ev.data) } : window.__agent;
    const gaps = [];
    const longFrames = [];
    let observer = null;
    try {
      observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          if (e.duration < 50) continue;
          const end = e.startTime + e.duration;
          longFrames.push({
            duration: Math.round(e.duration),
            scripts: Math.round(e.scripts.reduce((n, x) => n + x.duration, 0)),
            styleAndLayout: Math.round(e.styleAndLayoutStart ? end - e.styleAndLayoutStart : 0),
            render: Math.round(e.renderStart ? end - e.renderStart : 0),
            by: e.scripts.map((x) => `${x.invoker}:${Math.round(x.duration)}`).slice(0, 4),
          });
        }
      });
      observer.observe({ type: 'long-animation-frame' });
    } catch {}
    let last = performance.now();
    let running = true;
    const onFrame = (t) => {
      gaps.push(t - last);
      last = t;
      if (running) requestAnimationFrame(onFrame);
    };
    requestAnimationFrame(onFrame);
    const start = performance.now();
    let handled = 0;
    for (let i = 0; i < pieces.length; i++) {
      // Each piece at its time from the start, as the pieces of a steady stream come.
      const due = start + (i * 1000) / rate;
      await new Promise((r) => setTimeout(r, Math.max(0, due - performance.now())));
      const t0 = performance.now();
      sock.onmessage({ data: pieces[i] });
      handled += performance.now() - t0;
    }
    const streamed = performance.now() - start;
    sock.onmessage({ data: '{"type":"done","usage":{"rounds":1}}' });
    await new Promise((r) => setTimeout(r, 300));
    running = false;
    observer?.disconnect();
    if (reference) return { gaps, longFrames, streamed, handled };
    const bubble = [...document.querySelectorAll('.message.assistant .message-bubble')].at(-1);
    return {
      gaps,
      longFrames,
      streamed,
      handled,
      drawn: {
        tables: bubble.querySelectorAll('table').length,
        blocks: bubble.querySelectorAll('.code-block').length,
        colored: bubble.querySelectorAll('.code-block code.colored').length,
        tasks: bubble.querySelectorAll('li.md-task').length,
        headings: bubble.querySelectorAll('h2').length,
        raw: bubble.querySelectorAll('.md-raw').length,
      },
    };
  };
  const cpu0 = browserCpuMs();
  const ref = await page.evaluate(paced, { pieces, rate, reference: true });
  const cpu1 = browserCpuMs();
  const run = await page.evaluate(paced, { pieces, rate, reference: false });
  const cpu2 = browserCpuMs();
  const s = frameStats(run.gaps);
  const r = frameStats(ref.gaps);
  const d = run.drawn;
  // The page's own work in its longest frames: scripts, then style, layout and painting.
  const work = (f) => f.scripts + f.styleAndLayout;
  const mostWork = run.longFrames.reduce((m, f) => Math.max(m, work(f)), 0);
  console.log(`model pace: ${pieces.length} pieces of 3-8 characters at ${rate} a second, ${text.length} characters of Markdown, ${fmt(run.streamed / 1000, 1)} s`);
  console.log(`  drawn                    ${d.headings} headings, ${d.tables} tables, ${d.tasks} task items, ${d.blocks} code blocks (${d.colored} coloured), ${d.raw} parts left as written`);
  console.log(`  handler time per piece   ${fmt(run.handled / pieces.length, 4)} ms   (reference parse-only ${fmt(ref.handled / pieces.length, 4)} ms)`);
  if (cpu0 !== null) console.log(`  browser CPU              ${fmt((cpu2 - cpu1) / 1000, 2)} s   (reference ${fmt((cpu1 - cpu0) / 1000, 2)} s) (all its processes)`);
  console.log(`  frames                   ${s.count}, over ${LONG_FRAME} ms: ${s.long}, 99th percentile ${fmt(s.p99, 1)} ms   (reference ${r.count}, ${r.long}, ${fmt(r.p99, 1)} ms)`);
  console.log(`  LONGEST FRAME            ${fmt(s.max, 1)} ms   (reference ${fmt(r.max, 1)} ms)`);
  console.log(`  frames over ${LONG_FRAME} ms: the page's own work (scripts, style and layout) in them at most ${mostWork} ms`);
  if (process.env.SHOW_LONG_FRAMES) {
    for (const f of run.longFrames) console.log('   ', JSON.stringify(f));
    for (const f of ref.longFrames) console.log('    reference', JSON.stringify(f));
  }
}

const server = await startStaticServer(dist);
const browser = await launchBrowser();
try {
  const longest = [];
  for (const kind of PARTS.includes('stream') ? CONTENTS : []) {
    const page = await openApp(browser.context, server.origin);
    longest.push([kind, await streamBench(page, kind, kind, true)]);
    // Once the editor is loaded, closed blocks are coloured while the answer streams on.
    if (kind === 'mixed') {
      longest.push(['mixed, editor loaded', await streamBench(page, 'mixed, a second answer, editor loaded', kind, false, 8)]);
    }
    await page.close();
  }
  if (longest.length > 1) console.log(`longest frame while streaming: ${longest.map(([k, m]) => `${k} ${fmt(m, 1)} ms`).join(', ')}`);

  // --- an answer at a model's pace ----------------------------------------------
  if (PARTS.includes('pace')) {
    const page = await openApp(browser.context, server.origin);
    await paceBench(page, markdownAnswer(PACE_CHARS, 5), PACE);
    await page.close();
  }
  // --- file tree ---------------------------------------------------------------
  if (PARTS.includes('tree')) await treeBench();
} finally {
  await browser.close();
  await server.close();
}

async function treeBench() {
  const page = await openApp(browser.context, server.origin);
  const { frame, count } = treeFrame();
  const treeRef = await page.evaluate(async (frame) => window.__deliver([frame], (ev) => JSON.parse(ev.data)), frame);
  const tree = await page.evaluate(async (frame) => {
    const sock = window.__agent;
    const r = await window.__deliver([frame], (ev) => sock.onmessage(ev));
    return { ...r, rows: document.querySelectorAll('.tree-node').length };
  }, frame);
  const scroll = await page.evaluate(async () => {
    const el = document.querySelector('.file-tree-scroll');
    let frameMax = 0;
    let last = performance.now();
    for (let i = 0; i < 60; i++) {
      el.scrollTop = (el.scrollHeight * i) / 60;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frameMax = Math.max(frameMax, now - last);
      last = now;
    }
    el.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const t0 = performance.now();
    document.querySelector('.tree-node.directory').click();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { frameMax, toggle: performance.now() - t0 };
  });
  console.log(`tree: ${count} nodes (${tree.rows} rows drawn)`);
  console.log(`  load until drawn         ${fmt(tree.total, 1)} ms   (reference parse-only ${fmt(treeRef.total, 1)} ms, ratio ${fmt(tree.total / treeRef.total, 2)})`);
  console.log(`  longest frame while loading ${fmt(frameStats(tree.frames).max, 1)} ms`);
  console.log(`  longest frame scrolling  ${fmt(scroll.frameMax, 1)} ms`);
  console.log(`  collapse a top folder    ${fmt(scroll.toggle, 1)} ms (two frames included)`);
}
