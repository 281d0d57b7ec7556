/**
 * The chat's Markdown: CommonMark with tables, strikethrough, task lists and autolinks, read by
 * markdown-it and turned into a small tree of our own that the chat draws with React.
 *
 * Why markdown-it: it follows CommonMark closely, has tables, strikethrough and autolinks
 * (linkify-it) built in, is kept up to date, and is among the fastest parsers for JavaScript;
 * speed matters here because the growing end of a streamed answer is read again every frame.
 * Its block tokens carry their source lines, which is what lets a streamed answer be cut into
 * blocks that are read and drawn once (see markdownStream.ts).
 *
 * Nothing from an answer ever becomes HTML: the tree holds text, and the view makes elements of
 * our choosing from it. Raw HTML is not interpreted (it stays text), images are shown as links,
 * and only http(s) and mailto addresses become clickable links.
 */
import MarkdownIt, { type Env, type StateInline, type Token } from 'markdown-it';

export type Inline =
  | string
  | { t: 'code'; text: string }
  | { t: 'em' | 'strong' | 'del'; c: Inline[] }
  /** A link; `href` is null when the address may not be opened (it is drawn as its text). */
  | { t: 'a'; href: string | null; c: Inline[] }
  | { t: 'br' };

export type Align = 'left' | 'center' | 'right' | null;

/** A list item; `task` is null for an ordinary item, else whether its box is ticked. */
export type ListItem = { task: boolean | null; c: Block[] };

export type Block =
  /** `bare`: a paragraph of a tight list item, drawn without a paragraph of its own. */
  | { t: 'p'; c: Inline[]; bare?: boolean }
  | { t: 'h'; level: 1 | 2 | 3 | 4 | 5 | 6; c: Inline[] }
  | { t: 'hr' }
  | { t: 'quote'; c: Block[] }
  | { t: 'list'; ordered: boolean; start: number; items: ListItem[] }
  /** A closed fenced block or an indented one: the code exactly, and the fence's info string. */
  | { t: 'code'; code: string; lang: string }
  | { t: 'table'; align: Align[]; head: Inline[][]; rows: Inline[][][] }
  /** Text drawn as written: a construct still open at the end of a streamed answer. */
  | { t: 'text'; text: string };

/** A line break of a paragraph after which nothing is left open: see `line_breaks` below. */
export interface OpenEnd {
  /** Where the "\n" is in the paragraph's content. */
  pos: number;
  /** Which of the paragraph's top-level line breaks it is (from 0). */
  ordinal: number;
}

export interface ParseEnv extends Env {
  /**
   * When given, each paragraph's content is mapped to its line breaks after which nothing is
   * left open: no emphasis, strikethrough, code span or link spans them, and nothing before them
   * is left for later text to close (an opener without its closer, a lone backtick, a "[" not
   * yet closed). Whether "[text]" names a link defined later is not looked at: definitions only
   * reach the blocks read with them. The text before such a break reads the same without what
   * follows it, and the other way round.
   */
  breaks?: Map<string, OpenEnd[]>;
}

const md = new MarkdownIt('default', { html: false, linkify: true, typographer: false });

/** A host, and the rest of an address up to a space or "<" (what follows "www."). */
const WWW_REST = /^(?:[a-z0-9_](?:[a-z0-9_-]*[a-z0-9_])?\.)*[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?::\d{1,5})?(?:[/?#][^\s<]*)?/i;

/**
 * "www." addresses are links as in GFM, without a scheme. Trailing punctuation and a ")" that
 * closes nothing in the address stay out of it. (linkify-it's own search for addresses without
 * a scheme would also take file names such as "setup.py" for hosts, and is slower.)
 */
md.linkify.add('www.', {
  validate(text: string, pos: number) {
    const m = WWW_REST.exec(text.slice(pos));
    if (!m) return 0;
    let link = m[0];
    for (;;) {
      const trimmed = link.replace(/[?!.,:*_~'"]+$/, '');
      const unbalanced = trimmed.endsWith(')') && count(trimmed, '(') < count(trimmed, ')');
      const next = unbalanced ? trimmed.slice(0, -1) : trimmed;
      if (next === link) return link.length;
      link = next;
    }
  },
  normalize(match: { url: string }) {
    match.url = 'http://' + match.url;
  },
});

function count(text: string, char: string): number {
  let n = 0;
  for (let i = text.indexOf(char); i >= 0; i = text.indexOf(char, i + 1)) n++;
  return n;
}

/**
 * A line break in a paragraph keeps the spaces that begin the next line (CommonMark drops
 * them): the chat shows prose as it was written, line breaks and indentation included, as it
 * did before answers were read as Markdown (a listing of nested names keeps its shape).
 * Otherwise as markdown-it's own rule: two or more spaces before the break make it a hard one.
 */
md.inline.ruler.at('newline', (state: StateInline, silent: boolean) => {
  if (state.src.charCodeAt(state.pos) !== 0x0a) return false;
  if (!silent) {
    const pending = state.pending;
    let end = pending.length;
    while (end > 0 && pending.charCodeAt(end - 1) === 0x20) end--;
    state.pending = pending.slice(0, end);
    state.push(pending.length - end >= 2 ? 'hardbreak' : 'softbreak', 'br', 0);
  }
  state.pos++;
  return true;
});

const EMPHASIS_MARKERS = new Set([0x2a /* * */, 0x5f /* _ */, 0x7e /* ~ */]);
const isBreak = (t: Token) => (t.type === 'softbreak' || t.type === 'hardbreak') && t.level === 0;

/** Top-level line breaks met while reading a paragraph: where, and how many tokens came before. */
const marks = new WeakMap<StateInline, { pos: number; token: number }[]>();

md.inline.ruler.before('newline', 'break_marks', (state: StateInline, silent: boolean) => {
  if (silent || !(state.env as ParseEnv).breaks || state.level !== 0 || state.linkLevel !== 0) return false;
  if (state.src.charCodeAt(state.pos) !== 0x0a) return false;
  let list = marks.get(state);
  if (!list) marks.set(state, (list = []));
  list.push({ pos: state.pos, token: state.tokens.length });
  return false; // the newline rule reads it
});

md.inline.ruler2.after('emphasis', 'line_breaks', (state: StateInline) => {
  const breaks = (state.env as ParseEnv).breaks;
  if (!breaks) return;
  const tokens = state.tokens;
  const found = marks.get(state) ?? [];
  // How many emphasis pairs hold each token, and the first token after which something is open.
  const held = new Int32Array(tokens.length + 1);
  let limit = tokens.length;
  for (const d of state.delimiters) {
    if (!EMPHASIS_MARKERS.has(d.marker)) continue;
    if (d.end >= 0) {
      held[d.token + 1]++;
      held[state.delimiters[d.end].token]--;
    } else if (d.open) {
      limit = Math.min(limit, d.token);
    }
  }
  // Text left as written that later text could still take up: a backtick (a code span's
  // start), "](" (a link whose address goes on), and a "[" no "]" has closed yet.
  for (let i = 0; i < limit; i++) {
    const t = tokens[i];
    if (t.type === 'text' && (t.content.includes('`') || t.content.includes(']('))) limit = i;
  }
  const safe: OpenEnd[] = [];
  let depth = 0;
  let brackets = 0;
  let ordinal = -1;
  let m = 0;
  for (let i = 0; i < tokens.length && m < found.length; i++) {
    depth += held[i];
    const t = tokens[i];
    if (t.type === 'text' && (t.content.includes('[') || t.content.includes(']'))) {
      for (const c of t.content) {
        if (c === '[') brackets++;
        else if (c === ']' && brackets > 0) brackets--;
      }
    }
    if (!isBreak(t)) continue;
    // Breaks inside emphasis end up a level down once the pairs are made (see `beforeBreaks`).
    if (depth === 0) ordinal++;
    // The newline rule's break follows its mark at once (after the text before it).
    if (found[m].token > i) continue;
    if (depth === 0 && brackets === 0 && i < limit) safe.push({ pos: found[m].pos, ordinal });
    m++;
  }
  breaks.set(state.src, safe);
});

/**
 * A paragraph's content tokens cut at its top-level line breaks numbered `ordinals` (rising):
 * the tokens before the first, then between each and the next; the breaks themselves and what
 * follows the last are left out.
 */
export function beforeBreaks(children: Token[], ordinals: number[]): Token[][] {
  const parts: Token[][] = [];
  let seen = -1;
  let from = 0;
  for (let i = 0; i < children.length && parts.length < ordinals.length; i++) {
    if (!isBreak(children[i]) || ++seen !== ordinals[parts.length]) continue;
    parts.push(children.slice(from, i));
    from = i + 1;
  }
  return parts;
}

/** Parses Markdown into markdown-it's block tokens (their inline children filled in). */
export function parseTokens(text: string, env: ParseEnv = {}): Token[] {
  return md.parse(text, env);
}

/**
 * The shell opens http(s) and mailto addresses whose first character after the scheme is a
 * letter, digit or "_" (the same rule as its URL opener): anything else is not a link here.
 */
const OPENABLE = /^(?:https?:\/\/|mailto:)[A-Za-z0-9_]/i;

export function openableHref(href: string): string | null {
  return OPENABLE.test(href) ? href : null;
}

/** Addresses found in plain text: written with a scheme, starting with "www.", or an e-mail address. */
const AUTOLINK_TEXT = /^(?:[a-z][a-z0-9+.-]*:\/\/|www\.|mailto:)|@/i;

function pushText(out: Inline[], text: string) {
  if (text === '') return;
  const last = out.length - 1;
  if (last >= 0 && typeof out[last] === 'string') out[last] = (out[last] as string) + text;
  else out.push(text);
}

/** The plain text of inline tokens (an image's description, a dropped autolink). */
function plainText(tokens: Token[]): string {
  let text = '';
  for (const t of tokens) {
    if (t.type === 'softbreak' || t.type === 'hardbreak') text += '\n';
    else if (t.type === 'image') text += plainText(t.children ?? []);
    else text += t.content;
  }
  return text;
}

/** An inline token list as our inline tree. */
export function inlineTree(tokens: Token[]): Inline[] {
  const root: Inline[] = [];
  const stack: Inline[][] = [root];
  let top = root;
  const enter = (node: Extract<Inline, { c: Inline[] }>) => {
    top.push(node);
    top = node.c;
    stack.push(top);
  };
  const leave = () => {
    if (stack.length > 1) stack.pop();
    top = stack[stack.length - 1];
  };
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i];
    switch (t.type) {
      case 'text':
      case 'text_special':
      case 'html_inline':
        pushText(top, t.content);
        break;
      case 'softbreak':
        pushText(top, '\n');
        break;
      case 'hardbreak':
        top.push({ t: 'br' });
        break;
      case 'code_inline':
        top.push({ t: 'code', text: t.content });
        break;
      case 'em_open':
        enter({ t: 'em', c: [] });
        break;
      case 'strong_open':
        enter({ t: 'strong', c: [] });
        break;
      case 's_open':
        enter({ t: 'del', c: [] });
        break;
      case 'link_open': {
        if (t.markup === 'linkify') {
          // An autolink found in text: kept only in the forms above, else its text stays text.
          let j = i + 1;
          while (j < tokens.length && tokens[j].type !== 'link_close') j++;
          const text = plainText(tokens.slice(i + 1, j));
          if (!AUTOLINK_TEXT.test(text)) {
            pushText(top, text);
            i = j;
            break;
          }
        }
        enter({ t: 'a', href: openableHref(String(t.attrGet('href') ?? '')), c: [] });
        break;
      }
      case 'image': {
        // Never loaded: shown as a link to the image, named by its description.
        const src = String(t.attrGet('src') ?? '');
        const alt = plainText(t.children ?? []);
        top.push({ t: 'a', href: openableHref(src), c: [alt || src] });
        break;
      }
      case 'em_close':
      case 'strong_close':
      case 's_close':
      case 'link_close':
        leave();
        break;
      default:
        pushText(top, t.content);
    }
  }
  return root;
}

/** Source lines, as markdown-it counts them, for telling whether a fence was closed. */
export type Lines = (line: number) => string;

const CLOSING_FENCE = /^(`{3,}|~{3,})[ \t]*$/;

/** Whether a fence token's block ends with its closing fence (an open one runs to the end). */
function fenceClosed(token: Token, line: Lines): boolean {
  const [start, end] = token.map!;
  if (end - start < 2) return false;
  // Inside a list or a quote the fence's lines carry the container's indent or marks.
  const last = line(end - 1).replace(/^[ \t>]*/, '');
  const m = CLOSING_FENCE.exec(last);
  return !!m && m[1][0] === token.markup[0] && m[1].length >= token.markup.length;
}

/** The lines of a block as they were written (an open fence, drawn as text). */
function asWritten(token: Token, line: Lines): string {
  const [start, end] = token.map!;
  const lines: string[] = [];
  for (let n = start; n < end; n++) lines.push(line(n));
  return lines.join('\n');
}

const TASK_MARK = /^\[([ xX])\][ \t\n]/;

/**
 * Block tokens from `from` up to the closing token of the same level, as our block tree.
 * Answers the blocks and the index after the last token read.
 */
function blockTree(tokens: Token[], from: number, to: number, line: Lines): Block[] {
  const out: Block[] = [];
  let i = from;
  while (i < to && i < tokens.length) {
    const t = tokens[i];
    const close = t.nesting === 1 ? closingIndex(tokens, i) : i;
    switch (t.type) {
      case 'paragraph_open':
        out.push({ t: 'p', c: inlineTree(tokens[i + 1].children ?? []), ...(t.hidden && { bare: true }) });
        break;
      case 'heading_open':
        out.push({ t: 'h', level: Number(t.tag.slice(1)) as 1, c: inlineTree(tokens[i + 1].children ?? []) });
        break;
      case 'hr':
        out.push({ t: 'hr' });
        break;
      case 'blockquote_open':
        out.push({ t: 'quote', c: blockTree(tokens, i + 1, close, line) });
        break;
      case 'bullet_list_open':
      case 'ordered_list_open': {
        const items: ListItem[] = [];
        for (let j = i + 1; j < close; j = closingIndex(tokens, j) + 1) {
          items.push(listItem(blockTree(tokens, j + 1, closingIndex(tokens, j), line)));
        }
        const ordered = t.type === 'ordered_list_open';
        out.push({ t: 'list', ordered, start: ordered ? Number(t.attrGet('start') ?? 1) : 1, items });
        break;
      }
      case 'fence':
        if (fenceClosed(t, line)) out.push({ t: 'code', code: t.content, lang: t.info.trim() });
        else out.push({ t: 'text', text: asWritten(t, line) });
        break;
      case 'code_block':
        out.push({ t: 'code', code: t.content, lang: '' });
        break;
      case 'table_open':
        out.push(table(tokens, i, close));
        break;
      case 'inline':
        out.push({ t: 'p', c: inlineTree(t.children ?? []) });
        break;
      default:
        if (t.content) out.push({ t: 'text', text: t.content });
    }
    i = close + 1;
  }
  return out;
}

/** A list item whose first paragraph starts with "[ ]" or "[x]" and a space is a task. */
function listItem(blocks: Block[]): ListItem {
  const first = blocks[0];
  const lead = first?.t === 'p' ? first.c[0] : undefined;
  const m = typeof lead === 'string' ? TASK_MARK.exec(lead) : null;
  if (!m || first.t !== 'p') return { task: null, c: blocks };
  const rest = (lead as string).slice(m[0].length);
  const c = rest === '' ? first.c.slice(1) : [rest, ...first.c.slice(1)];
  return { task: m[1] !== ' ', c: [{ ...first, c }, ...blocks.slice(1)] };
}

function table(tokens: Token[], from: number, to: number): Block {
  const align: Align[] = [];
  const head: Inline[][] = [];
  const rows: Inline[][][] = [];
  let row: Inline[][] | null = null;
  let inHead = false;
  for (let i = from + 1; i < to; i++) {
    const t = tokens[i];
    if (t.type === 'thead_open') inHead = true;
    else if (t.type === 'thead_close') inHead = false;
    else if (t.type === 'tr_open') row = [];
    else if (t.type === 'tr_close' && row) {
      if (!inHead) rows.push(row);
      row = null;
    } else if ((t.type === 'th_open' || t.type === 'td_open') && row) {
      const cell = inlineTree(tokens[i + 1]?.type === 'inline' ? (tokens[i + 1].children ?? []) : []);
      row.push(cell);
      if (inHead) {
        head.push(cell);
        const style = String(t.attrGet('style') ?? '');
        const m = /text-align:(left|center|right)/.exec(style);
        align.push(m ? (m[1] as Align) : null);
      }
    }
  }
  return { t: 'table', align, head, rows };
}

/** Index of the token that closes the one opened at `i`. */
export function closingIndex(tokens: Token[], i: number): number {
  if (tokens[i].nesting !== 1) return i;
  let depth = 0;
  for (let j = i; j < tokens.length; j++) {
    depth += tokens[j].nesting;
    if (depth === 0) return j;
  }
  return tokens.length - 1;
}

/** The top-level block that starts at token `i`, as our block tree. */
export function topBlock(tokens: Token[], i: number, line: Lines): Block {
  return blockTree(tokens, i, closingIndex(tokens, i) + 1, line)[0] ?? { t: 'text', text: '' };
}

/** A whole Markdown text as our block tree (a text that does not stream). */
export function markdownBlocks(text: string): Block[] {
  const lines = text.split('\n');
  return blockTree(parseTokens(text), 0, Infinity, (n) => lines[n] ?? '');
}
