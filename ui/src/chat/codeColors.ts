import { useEffect, useState } from 'react';
import { editorLoaded, loadColorizer, type Colorizer } from '../editor/editorHost';
import { isWorking, useAppStore } from '../store/appStore';

/** One coloured stretch of a code line: the editor's token class and its length in UTF-16 units. */
export type Run = { className: string; length: number };
/** The runs of each line of a code block, in order; the line breaks are not counted. */
export type ColoredLines = Run[][];

/** Longer blocks stay plain: colouring them would hold up the page for too long. */
export const MAX_COLORED_CHARS = 100_000;

/** The colourizer's line breaks (it splits lines as the editor does). */
const LINE_BREAK = /\r\n|\r|\n/;

/**
 * Lays the colourizer's HTML back onto `code`. That HTML shows whitespace as no-break spaces,
 * so only the token classes and lengths are taken from it and the text itself comes from
 * `code`; the block then reads, selects and copies exactly as the plain one. Null when the
 * HTML does not fit the code line for line and character for character.
 */
export function runsFromHtml(html: string, code: string): ColoredLines | null {
  const lines = code.split(LINE_BREAK);
  const template = document.createElement('template');
  template.innerHTML = html;
  const result: ColoredLines = [];
  let current: Run[] | null = null;
  for (const node of Array.from(template.content.childNodes)) {
    if (node.nodeName === 'BR') {
      result.push(current ?? []);
      current = null;
    } else if (node.nodeName === 'SPAN' && current === null) {
      current = [];
      for (const part of Array.from((node as Element).children)) {
        const length = part.textContent?.length ?? 0;
        if (length > 0) current.push({ className: part.getAttribute('class') ?? '', length });
      }
    } else {
      return null;
    }
  }
  if (current !== null || result.length !== lines.length) return null;
  const fits = result.every((runs, i) => runs.reduce((n, r) => n + r.length, 0) === lines[i].length);
  return fits ? result : null;
}

const CACHE_SIZE = 200;
/** Finished colourings by tag and code, so a block drawn again shows its colours at once. */
const finished = new Map<string, ColoredLines | null>();
const pending = new Map<string, Promise<ColoredLines | null>>();
const keyOf = (code: string, tag: string) => tag + '\n' + code;
const colorable = (code: string, tag: string) => tag !== '' && code !== '' && code.length <= MAX_COLORED_CHARS;

async function colorWith(colorizer: Colorizer, code: string, tag: string): Promise<ColoredLines | null> {
  const language = colorizer.languageFor(tag);
  if (language === null) return null;
  // Tabs go in as single spaces, so every character of the code keeps its own place in the HTML.
  const html = await colorizer.colorize(code.replace(/\t/g, ' '), language);
  return runsFromHtml(html, code);
}

/**
 * Colourings wait in line and run one per task, so that blocks closing together are not
 * coloured (and redrawn) in one long stretch. The editor is normally loaded while the page is
 * idle after start (editorPreload.ts); if it is not yet, it is loaded on the first block, but
 * not while the agent works on a turn: loading it holds the page for a moment, which would
 * stall the answer streaming in; the blocks then stay plain until the turn ends.
 */
const waiting: (() => Promise<void>)[] = [];
let draining = false;
let loaded = false;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const turnEnds = () =>
  new Promise<void>((resolve) => {
    const stop = useAppStore.subscribe((s) => {
      if (isWorking(s.status)) return;
      stop();
      resolve();
    });
  });

async function drain() {
  if (draining) return;
  draining = true;
  try {
    while (waiting.length > 0) {
      if (!loaded && !editorLoaded() && isWorking(useAppStore.getState().status)) {
        await turnEnds();
        continue;
      }
      await waiting.shift()!();
      await nextTask();
    }
  } finally {
    draining = false;
  }
}

/**
 * The editor's colours for a fenced block with the language tag `tag`. Null (plain) for a block
 * without a tag, one whose tag the editor does not know, one too long, or when the editor cannot
 * be loaded. Each block is coloured once.
 */
export function colorCode(code: string, tag: string): Promise<ColoredLines | null> {
  if (!colorable(code, tag)) return Promise.resolve(null);
  const key = keyOf(code, tag);
  if (finished.has(key)) return Promise.resolve(finished.get(key)!);
  let job = pending.get(key);
  if (!job) {
    job = new Promise<ColoredLines | null>((resolve) => {
      waiting.push(() =>
        loadColorizer()
          .then((colorizer) => {
            loaded = true;
            return colorWith(colorizer, code, tag);
          })
          .catch(() => null)
          .then((lines) => {
            pending.delete(key);
            if (finished.size >= CACHE_SIZE) finished.delete(finished.keys().next().value!);
            finished.set(key, lines);
            resolve(lines);
          }),
      );
    });
    pending.set(key, job);
    void drain();
  }
  return job;
}

/** The colours of a closed block once they are known; null while they are not, or never. */
export function useCodeColors(code: string, tag: string): ColoredLines | null {
  const key = keyOf(code, tag);
  const [found, setFound] = useState<{ key: string; lines: ColoredLines | null } | null>(null);
  useEffect(() => {
    if (!colorable(code, tag) || finished.has(key)) return;
    let live = true;
    void colorCode(code, tag).then((lines) => {
      if (live) setFound({ key, lines });
    });
    return () => {
      live = false;
    };
  }, [key]); // the key holds both the code and the tag
  if (finished.has(key)) return finished.get(key)!;
  return found?.key === key ? found.lines : null;
}

/** Forgets every colouring and the loaded editor (tests start afresh). */
export function clearCodeColors(): void {
  finished.clear();
  pending.clear();
  waiting.length = 0;
  loaded = false;
}
