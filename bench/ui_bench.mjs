#!/usr/bin/env node
// UI benchmark, run by hand: `(cd ui && npm ci && npm run build) && node bench/ui_bench.mjs`
//
// In headless Chromium, against the built UI (ui/dist), with the agent replaced by an
// in-page stand-in socket so only the UI's own work is measured:
//   1. stream an answer of 20,000 deltas of 50 characters, each delivered as its own
//      task, and report the time per delta handled and the longest frame;
//   2. load a file tree of 20,000 nodes and report the time until it is drawn, then
//      scroll through it and report the longest frame.
// Each figure is printed beside a reference measured in the same run: the same frames
// delivered to a handler that only parses them (the floor for any UI).
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { existsSync } from 'node:fs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const ui = join(root, 'ui');
const require = createRequire(join(ui, 'package.json'));
if (!existsSync(join(ui, 'dist', 'index.html'))) {
  console.error('ui/dist is missing: run `npm run build` in ui/ first');
  process.exit(2);
}
const { startStaticServer } = await import(join(ui, 'e2e', 'staticServer.mjs'));
const { launchBrowser } = await import(join(ui, 'e2e', 'browser.mjs'));
void require;

const DELTAS = Number(process.env.DELTAS ?? 20000);
const DELTA_CHARS = 50;
const TREE_NODES = Number(process.env.TREE_NODES ?? 20000);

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

  /** Delivers frames one per task (as a socket would) and measures handler time and frames. */
  window.__deliver = (frames, handler) =>
    new Promise((resolve) => {
      const channel = new MessageChannel();
      let i = 0;
      let handled = 0;
      let frameMax = 0;
      let lastFrame = performance.now();
      let running = true;
      const longFrames = [];
      window.__longFrames = longFrames;
      try {
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            if (e.duration < 300) continue;
            longFrames.push({
              at: i,
              duration: Math.round(e.duration),
              blocking: Math.round(e.blockingDuration),
              styleAndLayout: Math.round(e.startTime + e.duration - e.styleAndLayoutStart),
              render: Math.round(e.startTime + e.duration - e.renderStart),
              scripts: e.scripts.map((x) => `${x.invoker}:${x.sourceFunctionName}:${Math.round(x.duration)}`).slice(0, 5),
            });
          }
        }).observe({ type: 'long-animation-frame' });
      } catch {}
      const onFrame = (t) => {
        if (t - lastFrame > 100) longFrames.push([i, Math.round(t - lastFrame)]);
        frameMax = Math.max(frameMax, t - lastFrame);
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
              resolve({ total: performance.now() - start, handled, frameMax });
            }),
          );
      };
      channel.port2.postMessage(0);
    });
};

function deltaFrames() {
  const frames = [];
  const words = 'lorem ipsum `code` dolor sit amet consectetur adipiscing elit sed do\n';
  let text = '';
  while (text.length < DELTAS * DELTA_CHARS) text += words;
  for (let i = 0; i < DELTAS; i++) {
    frames.push(JSON.stringify({ type: 'content_delta', content: text.slice(i * DELTA_CHARS, (i + 1) * DELTA_CHARS) }));
  }
  return frames;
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

const server = await startStaticServer(join(ui, 'dist'));
const browser = await launchBrowser();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.addInitScript(fakeAgent);
  await page.goto(server.origin + '/');
  await page.waitForFunction(() => window.__agent?.readyState === 1 && document.querySelector('.input-textarea'));
  if (process.env.EXTRA_CSS) await page.addStyleTag({ content: process.env.EXTRA_CSS });

  // --- streaming ---------------------------------------------------------------
  const frames = deltaFrames();
  const reference = await page.evaluate(async (frames) => {
    let text = '';
    return window.__deliver(frames, (ev) => {
      text += JSON.parse(ev.data).content;
    });
  }, frames);
  // A chat message needs an open folder (the fake agent takes any path).
  page.once('dialog', (d) => d.accept('/bench'));
  await page.getByText('Abrir pasta...').click();
  await page.fill('.input-textarea', 'stream please');
  await page.keyboard.press('Enter');
  await page.evaluate(() => window.__agent.onmessage({ data: '{"type":"status","status":"thinking"}' }));
  const stream = await page.evaluate(async (frames) => {
    const sock = window.__agent;
    return window.__deliver(frames, (ev) => sock.onmessage(ev));
  }, frames);
  if (process.env.SHOW_LONG_FRAMES) console.log(await page.evaluate(() => JSON.stringify(window.__longFrames)));
  const shown = await page.evaluate(() => document.querySelectorAll('.message.assistant .message-bubble')[0].textContent.length);
  await page.evaluate(() => window.__agent.onmessage({ data: '{"type":"done","usage":{"rounds":1}}' }));

  console.log(`stream: ${DELTAS} deltas of ${DELTA_CHARS} characters (${shown} characters drawn)`);
  console.log(`  handler time per delta   ${fmt(stream.handled / DELTAS, 4)} ms   (reference parse-only ${fmt(reference.handled / DELTAS, 4)} ms)`);
  console.log(`  wall time per delta      ${fmt(stream.total / DELTAS, 4)} ms   (reference ${fmt(reference.total / DELTAS, 4)} ms, ratio ${fmt(stream.total / reference.total, 2)})`);
  console.log(`  longest frame            ${fmt(stream.frameMax, 1)} ms   (reference ${fmt(reference.frameMax, 1)} ms)`);

  // --- file tree ---------------------------------------------------------------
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
  console.log(`  longest frame while loading ${fmt(tree.frameMax, 1)} ms`);
  console.log(`  longest frame scrolling  ${fmt(scroll.frameMax, 1)} ms`);
  console.log(`  collapse a top folder    ${fmt(scroll.toggle, 1)} ms (two frames included)`);
} finally {
  await browser.close();
  await server.close();
}
