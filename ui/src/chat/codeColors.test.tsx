import { beforeEach, describe, expect, it, test, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { MessageList } from './MessageList';
import { useAppStore } from '../store/appStore';
import { clearCodeColors, MAX_COLORED_CHARS, runsFromHtml } from './codeColors';
import { fakeColorizer } from '../test/fakeColorizer';

const host = vi.hoisted(() => ({ loads: 0, colorizer: null as unknown, preloaded: false }));
vi.mock('../editor/editorHost', () => ({
  loadColorizer: async () => {
    host.loads++;
    return host.colorizer;
  },
  editorLoaded: () => host.preloaded,
}));

let colorizer: ReturnType<typeof fakeColorizer>;
beforeEach(() => {
  clearCodeColors();
  colorizer = fakeColorizer();
  host.colorizer = colorizer;
  host.loads = 0;
  host.preloaded = false;
});

const store = () => useAppStore.getState();
const nextFrame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));
const answer = (content: string) =>
  store().addMessage({ id: crypto.randomUUID(), role: 'assistant', content, toolCalls: [], fileEdits: [] });

describe('code block colours', () => {
  it('a streamed block is coloured once, after it closes, and reads as its plain code', async () => {
    answer('');
    const { container } = render(<MessageList />);
    // Line endings are read as Markdown reads them: "\r\n" becomes "\n".
    const written = 'def soma(a, b):\n\treturn a < b && a\r\n\n  # fim\n';
    const code = written.replace('\r\n', '\n');
    act(() => store().appendStreaming('Veja:\n```python\n' + written.slice(0, 20)));
    await nextFrame();
    await settle();
    expect(container.querySelector('.code-block')).toBeNull();
    expect(host.loads).toBe(0);

    act(() => store().appendStreaming(written.slice(20) + '```\nE mais'));
    await nextFrame();
    await vi.waitFor(() => expect(container.querySelector('.code-block code.colored')).not.toBeNull());
    const block = container.querySelector('.code-block code')!;
    expect(block.textContent).toBe(code);
    expect([...block.querySelectorAll('.mtk8')].map((e) => e.textContent)).toEqual(['def', 'return']);
    expect(colorizer.colorize.mock.calls).toEqual([[code.replace('\t', ' '), 'python']]);

    // The rest of the answer streams on; the block is neither formatted nor coloured again.
    act(() => store().appendStreaming(' texto'));
    await nextFrame();
    act(() => store().flushStreaming());
    await settle();
    expect(container.querySelector('.code-block code')).toBe(block);
    expect(container.querySelector('.message-bubble')!.textContent).toBe('Veja:' + code + 'E mais texto');
    expect(colorizer.colorize).toHaveBeenCalledTimes(1);
  });

  const long = 'x'.repeat(MAX_COLORED_CHARS + 1);
  test.each([
    ['no tag', '\nx = 1\n', 'x = 1\n', { loads: 0, asked: 0 }],
    ['a tag the editor does not know', 'brainfuck\n+++.\n', '+++.\n', { loads: 1, asked: 0 }],
    ['a block too long to colour', 'python\n' + long + '\n', long + '\n', { loads: 0, asked: 0 }],
    ['colours that do not fit the code', 'python\nx = 1\n', 'x = 1\n', { loads: 1, asked: 1, html: '<span><span class="mtk1">x</span></span><br/>' }],
  ])('%s: the block stays plain', async (_name, inside, code, { loads, asked, html }: { loads: number; asked: number; html?: string }) => {
    if (html) colorizer.colorize.mockResolvedValue(html);
    answer('```' + inside + '```');
    const { container } = render(<MessageList />);
    await settle();
    await settle();
    const block = container.querySelector('.code-block code')!;
    expect(block.className).toBe('');
    expect(block.querySelector('span')).toBeNull();
    expect(block.textContent).toBe(code);
    expect(host.loads).toBe(loads);
    expect(colorizer.colorize).toHaveBeenCalledTimes(asked);
  });

  it('while the agent works the editor is not loaded: blocks stay plain until the turn is over', async () => {
    answer('');
    store().setStatus('thinking');
    const { container } = render(<MessageList />);
    act(() => store().appendStreaming('```python\nx = 1\n```\n'));
    await nextFrame();
    await settle();
    expect(container.querySelector('.code-block')).not.toBeNull();
    expect(container.querySelector('.code-block code.colored')).toBeNull();
    expect(host.loads).toBe(0);

    act(() => store().setStatus('idle'));
    await vi.waitFor(() => expect(container.querySelector('.code-block code.colored')).not.toBeNull());
    expect(host.loads).toBe(1);

    // Once it is loaded, a block closing during a turn is coloured at once.
    act(() => store().setStatus('thinking'));
    act(() => store().appendStreaming('```py\nimport os\n```\n'));
    await nextFrame();
    await vi.waitFor(() => expect(container.querySelectorAll('.code-block code.colored')).toHaveLength(2));
  });

  it('when the editor was loaded while the page was idle, a block closing during a turn is coloured at once', async () => {
    host.preloaded = true;
    answer('');
    store().setStatus('thinking');
    const { container } = render(<MessageList />);
    act(() => store().appendStreaming('```python\nx = 1\n```\n'));
    await nextFrame();
    await vi.waitFor(() => expect(container.querySelector('.code-block code.colored')).not.toBeNull());
    expect(store().status).toBe('thinking');
  });

  it('the same block drawn again shows its colours at once', async () => {
    answer('```py\nimport os\n```');
    const first = render(<MessageList />);
    await vi.waitFor(() => expect(first.container.querySelector('code.colored')).not.toBeNull());
    first.unmount();
    const again = render(<MessageList />);
    expect(again.container.querySelector('code.colored .mtk8')!.textContent).toBe('import');
    expect(colorizer.colorize).toHaveBeenCalledTimes(1);
  });
});

describe('runsFromHtml', () => {
  // As the editor writes it: spaces as &#160;, "<" escaped, an empty line as an empty span.
  const html =
    '<span><span class="mtk8">def</span><span class="mtk1">&#160;f(a):</span></span><br/>' +
    '<span><span></span></span><br/>' +
    '<span><span class="mtk1">&#160;&#160;x&#160;</span><span class="mtk3 mtki">&lt;</span><span class="mtk1">&#160;1</span></span><br/>';
  test.each([
    [
      'the editor\'s lines onto the code',
      'def f(a):\n\n  x < 1',
      [
        [{ className: 'mtk8', length: 3 }, { className: 'mtk1', length: 6 }],
        [],
        [{ className: 'mtk1', length: 4 }, { className: 'mtk3 mtki', length: 1 }, { className: 'mtk1', length: 2 }],
      ],
    ],
    ['a line more than the HTML', 'def f(a):\n\n  x < 1\n', null],
    ['a line longer than its runs', 'def f(a): \n\n  x < 1', null],
  ])('%s', (_name, code, expected) => {
    expect(runsFromHtml(html, code)).toEqual(expected);
  });
});
