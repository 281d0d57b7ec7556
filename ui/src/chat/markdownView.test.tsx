import { afterEach, describe, expect, it, test, vi } from 'vitest';
import { act, fireEvent, render } from '@testing-library/react';
import { FormattedText, FormattedTextTexts } from './FormattedText';
import { CHAT_TEXTS } from './chatTexts';
import { MessageList } from './MessageList';
import { useAppStore } from '../store/appStore';

vi.mock('../editor/editorHost', async () => {
  const { fakeColorizer } = await import('../test/fakeColorizer');
  return { loadColorizer: async () => fakeColorizer(), editorLoaded: () => false };
});

const draw = (text: string) => render(<FormattedText text={text} />).container;
/** Tag names of an element's descendants, in document order. */
const tags = (el: Element) => [...el.querySelectorAll('*')].map((e) => e.tagName.toLowerCase());

describe('Markdown drawing', () => {
  test.each([
    ['a heading of each level', '# Um\n## Dois\n### Tres\n###### Seis', 'h1, h2, h3, h6', ['Um', 'Dois', 'Tres', 'Seis']],
    ['emphasis, strong and both', 'a *em* b **strong** c ***both*** d _em_', 'em, strong', ['em', 'strong', 'both', 'both', 'em']],
    ['strikethrough', 'um ~~riscado~~ aqui', 'del', ['riscado']],
    ['inline code keeps its text as is', 'use `a  *b*  <i>` agora', 'code.inline-code', ['a  *b*  <i>']],
    ['a bulleted list', '- um\n- dois\n  - dentro', 'ul > li', ['um', 'doisdentro', 'dentro']],
    ['a numbered list keeps its first number', '3. tres\n4. quatro', 'ol[start="3"] > li', ['tres', 'quatro']],
    ['a quote', '> citado\n> aqui', 'blockquote p', ['citado\naqui']],
    ['a rule between paragraphs', 'a\n\n---\n\nb', 'hr', ['']],
    ['a hard line break', 'um  \ndois\\\ntres', 'br', ['', '']],
    ['prose keeps its line breaks as written', 'linha um\nlinha dois', 'p', ['linha um\nlinha dois']],
    ['and the spaces that begin its lines', 'src/\n  main.py\n    util/\n      a.py [ctx]', 'p', ['src/\n  main.py\n    util/\n      a.py [ctx]']],
    ['an indented block is code', 'texto\n\n    x = 1\n    y = 2\n', 'pre.code-block code', ['x = 1\ny = 2\n']],
  ])('%s', (_name, text, selector, texts) => {
    const el = draw(text);
    expect([...el.querySelectorAll(selector)].map((e) => e.textContent)).toEqual(texts);
  });

  it('a task list: ticked and unticked boxes in place of the markers, which are not shown', () => {
    const el = draw('- [ ] por fazer\n- [x] feito\n- [X] tambem\n- comum\n- [ ]sem espaco');
    const items = [...el.querySelectorAll('li')];
    expect(items.map((li) => li.textContent)).toEqual(['por fazer', 'feito', 'tambem', 'comum', '[ ]sem espaco']);
    const boxes = items.map((li) => li.querySelector<HTMLInputElement>('input[type="checkbox"]'));
    expect(boxes.map((b) => b && { checked: b.checked, disabled: b.disabled })).toEqual([
      { checked: false, disabled: true },
      { checked: true, disabled: true },
      { checked: true, disabled: true },
      null,
      null,
    ]);
  });

  it('a table: head and body cells, their alignment, and a frame that scrolls sideways', () => {
    const el = draw('| Nome | Qtd | Obs |\n|:-----|----:|:---:|\n| `a` | 1 | **x** |\n| b | 22 |\n');
    const frame = el.querySelector('.md-table-frame')!;
    expect(frame.firstElementChild!.tagName).toBe('TABLE');
    const cells = (row: Element) => [...row.children].map((c) => [c.tagName, c.textContent, (c as HTMLElement).style.textAlign]);
    const rows = [...el.querySelectorAll('tr')];
    expect(rows.map(cells)).toEqual([
      [['TH', 'Nome', 'left'], ['TH', 'Qtd', 'right'], ['TH', 'Obs', 'center']],
      [['TD', 'a', 'left'], ['TD', '1', 'right'], ['TD', 'x', 'center']],
      [['TD', 'b', 'left'], ['TD', '22', 'right'], ['TD', '', 'center']],
    ]);
    expect(el.querySelector('td code.inline-code')!.textContent).toBe('a');
  });

  test.each([
    ['a link', '[docs](https://example.com/a?b=1&c=2)', ['https://example.com/a?b=1&c=2'], ['docs']],
    ['an address with a scheme', 'veja http://example.com/x.', ['http://example.com/x'], ['http://example.com/x']],
    ['a "www." address', 'veja www.example.com/p, ok', ['http://www.example.com/p'], ['www.example.com/p']],
    ['an e-mail address', 'escreva para ana@example.com', ['mailto:ana@example.com'], ['ana@example.com']],
    ['an address in angle brackets', '<https://example.com>', ['https://example.com'], ['https://example.com']],
    ['file names are not hosts', 'edite setup.py e README.md', [], []],
    ['an image is a link named by its description', '![o grafico](https://example.com/g.png)', ['https://example.com/g.png'], ['o grafico']],
  ])('%s', (_name, text, hrefs, labels) => {
    const el = draw(text);
    const links = [...el.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(hrefs);
    expect(links.map((a) => a.textContent)).toEqual(labels);
    links.forEach((a) => expect([a.target, a.rel]).toEqual(['_blank', 'noopener noreferrer']));
    expect(el.querySelector('img')).toBeNull();
  });

  test.each([
    ['ftp', '[f](ftp://example.com/x)', 'f'],
    ['a relative path', '[leia](docs/leia.md)', 'leia'],
    ['an anchor', '[topo](#topo)', 'topo'],
    ['a scheme without a host', '[x](https:///etc/passwd)', 'x'],
  ])('a link to %s is drawn as its text, not clickable', (_name, text, label) => {
    const el = draw(text);
    expect(el.querySelector('a')).toBeNull();
    expect(el.querySelector('.md-link-off')!.textContent).toBe(label);
  });

  it('blocks are set apart, except the first, the first inside an item, and the parts of a paragraph cut while it streamed', async () => {
    useAppStore.getState().addMessage({ id: 'a', role: 'assistant', content: '', toolCalls: [], fileEdits: [] });
    const { container } = render(<MessageList />);
    const long = 'uma linha de texto comum, sem nada aberto\n'.repeat(200);
    const text = '# Titulo\n\n' + long + '\n- um\n\n  dois\n- tres\n\nFim.\n';
    for (let i = 0; i < text.length; i += 400) {
      act(() => useAppStore.getState().appendStreaming(text.slice(i, i + 400)));
      await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    }
    act(() => useAppStore.getState().flushStreaming());
    const top = [...container.querySelectorAll('.text-run > .md-block')];
    const flush = (e: Element) => e.classList.contains('md-flush');
    expect(top.map((e) => e.tagName)).toEqual(['H1', ...Array(top.length - 3).fill('P'), 'UL', 'P']);
    expect(top.length).toBeGreaterThan(6);
    expect(top.map(flush)).toEqual([true, false, ...Array(top.length - 4).fill(true), false, false]);
    expect(top.slice(1, -2).map((p) => p.textContent).join('\n')).toBe(long.trimEnd());
    const [first, second] = container.querySelectorAll('li .md-block');
    expect([first.textContent, flush(first), second.textContent, flush(second)]).toEqual(['um', true, 'dois', false]);
  });

  it('a long answer: long words may break, code keeps its lines (a style matter, checked in the browser)', () => {
    // jsdom does no layout: the browser test checks the page. Here, only that nothing is lost.
    const word = 'x'.repeat(5000);
    expect(draw(word + '\n\n```\n' + word + '\n```').textContent).toBe(word + word + '\n');
  });
});

describe('hostile answers', () => {
  const hostile = [
    ['a script', '<script>window.__pwned = 1</script>'],
    ['an image with a handler', '<img src="x" onerror="window.__pwned = 1">'],
    ['an iframe', '<iframe src="javascript:window.__pwned=1"></iframe>'],
    ['a style sheet', '<style>body { display: none }</style>'],
    ['svg with a handler', '<svg onload="window.__pwned = 1"><circle r="4"/></svg>'],
    ['a form and a button', '<form action="https://evil.example"><button>ok</button></form>'],
    ['a block of HTML', '<div onclick="window.__pwned = 1">\n**dentro**\n</div>'],
    ['an anchor element', '<a href="javascript:window.__pwned=1">clique</a>'],
    ['a comment', '<!-- <script>x</script> -->'],
    ['a javascript: link', '[clique](javascript:window.__pwned=1)'],
    ['a JavaScript: link in capitals', '[clique](JaVaScRiPt:window.__pwned=1)'],
    ['an entity-encoded javascript: link', '[clique](jav&#x61;script:window.__pwned=1)'],
    ['a data: link', '[clique](data:text/html,<script>window.__pwned=1</script>)'],
    ['a vbscript: link', '[clique](vbscript:msgbox)'],
    ['a file: link', '[clique](file:///etc/passwd)'],
    ['a javascript: autolink', '<javascript:window.__pwned=1>'],
    ['a javascript: image', '![x](javascript:window.__pwned=1)'],
    ['a link title with a handler', '[x](https://ok.example "t" onclick="window.__pwned=1")'],
  ];
  const ALLOWED = new Set(['div', 'p', 'a', 'span', 'em', 'strong', 'del', 'code', 'pre', 'br', 'button', 'svg', 'rect', 'path']);

  test.each(hostile)('%s: stays text, no element of it is made', (_name, text) => {
    const el = draw(text);
    for (const e of el.querySelectorAll('*')) {
      expect(ALLOWED.has(e.tagName.toLowerCase())).toBe(true);
      for (const attr of e.getAttributeNames()) expect(attr).not.toMatch(/^on/i);
      const href = e.getAttribute('href');
      if (href !== null) expect(href).toMatch(/^(https?:\/\/|mailto:)/);
    }
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
    // What was written shows as text.
    const shown = el.textContent!;
    for (const part of text.match(/<\/?[a-z]+/gi) ?? []) expect(shown).toContain(part);
  });

  it('all of them in one answer, streamed: the same', async () => {
    useAppStore.getState().addMessage({ id: 'a', role: 'assistant', content: '', toolCalls: [], fileEdits: [] });
    const { container } = render(<MessageList />);
    const answer = hostile.map(([, text]) => text).join('\n\n');
    for (let i = 0; i < answer.length; i += 7) act(() => useAppStore.getState().appendStreaming(answer.slice(i, i + 7)));
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
    act(() => useAppStore.getState().flushStreaming());
    const bubble = container.querySelector('.message-bubble')!;
    expect(tags(bubble).filter((t) => !ALLOWED.has(t))).toEqual([]);
    // Only http(s) addresses became links: the form's address (written in text) and the titled link.
    expect([...bubble.querySelectorAll('[href]')].map((a) => a.getAttribute('href'))).toEqual(['https://evil.example', 'https://ok.example']);
    expect(bubble.textContent).toContain('<script>window.__pwned = 1</script>');
  });
});

describe('links and code blocks at work', () => {
  afterEach(() => {
    delete window.__TAVIO_NATIVE__;
  });

  it('a click opens the address through the shell and the page stays where it is', async () => {
    const invoke = vi.fn(async () => null);
    window.__TAVIO_NATIVE__ = { invoke };
    const el = draw('veja [a doc](https://example.com/doc) e mailto <mailto:ana@example.com>');
    const [link, mail] = el.querySelectorAll('a');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    fireEvent.click(mail);
    expect(invoke.mock.calls).toEqual([
      ['sidecar:open', { path: 'https://example.com/doc' }],
      ['sidecar:open', { path: 'mailto:ana@example.com' }],
    ]);
  });

  it('without the shell a click opens a new tab', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const el = draw('[a doc](https://example.com/doc)');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    el.querySelector('a')!.dispatchEvent(click);
    return vi.waitFor(() => {
      expect(open).toHaveBeenCalledWith('https://example.com/doc', '_blank', 'noopener');
      expect(click.defaultPrevented).toBe(true);
    });
  });

  test.each([
    ['plain', '```\n\tline one  \n  `two` <b>&amp;</b>\n\n```', '\tline one  \n  `two` <b>&amp;</b>\n\n'],
    ['tagged, with a longer fence holding one', '````md\n```\ninside\n```\n````', '```\ninside\n```\n'],
    ['in a list', '- passo:\n\n  ```sh\n  npm ci\n  ```', 'npm ci\n'],
  ])('the copy button copies the %s block exactly, and says so', async (_name, text, code) => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const { container } = render(
      <FormattedTextTexts.Provider value={CHAT_TEXTS.en}>
        <FormattedText text={text} />
      </FormattedTextTexts.Provider>,
    );
    const button = container.querySelector<HTMLButtonElement>('.code-block-frame .code-copy')!;
    expect(button.getAttribute('aria-label')).toBe('Copy code');
    expect(button.textContent).toBe('');
    fireEvent.click(button);
    await vi.waitFor(() => expect(button.getAttribute('aria-label')).toBe('Copied'));
    expect(writeText.mock.calls).toEqual([[code]]);
    expect(container.querySelector('.code-block code')!.textContent).toBe(code);
  });
});
