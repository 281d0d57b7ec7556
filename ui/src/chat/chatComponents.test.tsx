import { Profiler } from 'react';
import { describe, expect, it, test, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { InputBar } from './InputBar';
import { MessageList } from './MessageList';
import { useAppStore } from '../store/appStore';
import type { ChatMessage } from '../store/records';
import { ToolCard } from './ToolCard';
import { FRAME_CHARS } from './streamView';
import { MarkdownStream } from './markdownStream';

// Tagged code blocks ask the editor for colours: a stand-in that knows Python only.
vi.mock('../editor/editorHost', async () => {
  const { fakeColorizer } = await import('../test/fakeColorizer');
  return { loadColorizer: async () => fakeColorizer(), editorLoaded: () => false };
});

const store = () => useAppStore.getState();
const msg = (role: ChatMessage['role'], content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id: crypto.randomUUID(),
  role,
  content,
  ...(role === 'assistant' ? { toolCalls: [], fileEdits: [] } : {}),
  ...extra,
});
const nextFrame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));

describe('InputBar', () => {
  function setup(disabled = false) {
    const onSend = vi.fn();
    const view = render(<InputBar onSend={onSend} disabled={disabled} />);
    const box = screen.getByPlaceholderText('Digite sua mensagem... (/ para comandos, Enter para enviar)') as HTMLTextAreaElement;
    const button = screen.getByRole('button', { name: 'Enviar' }) as HTMLButtonElement;
    return { onSend, box, button, user: userEvent.setup(), view };
  }
  const shownCommands = () => screen.queryAllByRole('option').map((o) => o.querySelector('.suggestion-command')!.textContent);

  it('"/" lists all 47 commands with the first selected', async () => {
    const { box, user } = setup();
    await user.type(box, '/');
    expect(shownCommands()).toHaveLength(47);
    expect(screen.getAllByRole('option')[0].getAttribute('aria-selected')).toBe('true');
  });

  it('Enter takes the suggestion, a second Enter sends', async () => {
    const { box, user, onSend } = setup();
    await user.type(box, '/help');
    expect(shownCommands()).toEqual(['/help']);
    await user.keyboard('{Enter}');
    expect(box.value).toBe('/help ');
    expect(onSend).not.toHaveBeenCalled();
    expect(shownCommands()).toEqual([]);
    await user.keyboard('{Enter}');
    expect(onSend).toHaveBeenCalledWith('/help');
    expect(box.value).toBe('');
  });

  test.each([
    ['pt', 'Desfaz as edicoes do agente da ultima resposta que escreveu arquivos'],
    ['en', "Undoes the agent's edits from its last answer that wrote files"],
  ] as const)('%s: /revert is offered with its description and taken like the others', async (lang, description) => {
    store().setLang(lang);
    const { box, user, onSend } = setup();
    await user.type(box, '/rev');
    const rows = screen.getAllByRole('option').map((o) => [...o.children].map((c) => c.textContent));
    expect(rows).toEqual([
      ['/revert', description],
      ['/review', 'Code review de diff ou PR'],
    ]);
    await user.keyboard('{Enter}{Enter}');
    expect(onSend).toHaveBeenCalledWith('/revert');
  });

  it('arrows move the selection within bounds, Tab takes it, Escape only closes', async () => {
    const { box, user, onSend } = setup();
    await user.type(box, '/co');
    const selected = () => screen.getAllByRole('option').findIndex((o) => o.getAttribute('aria-selected') === 'true');
    await user.keyboard('{ArrowUp}');
    expect(selected()).toBe(0);
    await user.keyboard('{ArrowDown}{ArrowDown}');
    expect(selected()).toBe(2);
    await user.keyboard('{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}');
    expect(selected()).toBe(5);
    await user.keyboard('{Tab}');
    expect(box.value).toBe('/copy_context ');
    await user.clear(box);
    await user.type(box, '/co');
    await user.keyboard('{Escape}');
    expect(shownCommands()).toEqual([]);
    expect(box.value).toBe('/co');
    expect(onSend).not.toHaveBeenCalled();
  });

  it('leading spaces still suggest and choosing replaces the whole text', async () => {
    const { box, user } = setup();
    await user.type(box, '  /he');
    await user.keyboard('{Enter}');
    expect(box.value).toBe('/help ');
  });

  it('a command with an argument shows no list and Enter sends it trimmed', async () => {
    const { box, user, onSend } = setup();
    await user.type(box, '/add src/a.ts  ');
    expect(shownCommands()).toEqual([]);
    await user.keyboard('{Enter}');
    expect(onSend).toHaveBeenCalledWith('/add src/a.ts');
  });

  it('Shift+Enter adds a line break instead of sending', async () => {
    const { box, user, onSend } = setup();
    await user.type(box, 'a{Shift>}{Enter}{/Shift}b');
    expect(box.value).toBe('a\nb');
    expect(onSend).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: 'Enviar' }));
    expect(onSend).toHaveBeenCalledWith('a\nb');
  });

  it('only spaces cannot be sent', async () => {
    const { box, button, user, onSend } = setup();
    await user.type(box, '   ');
    expect(button.disabled).toBe(true);
    await user.keyboard('{Enter}');
    expect(onSend).not.toHaveBeenCalled();
  });

  it('disabled box and button while the agent works', () => {
    const { box, button, onSend } = setup(true);
    fireEvent.change(box, { target: { value: 'hi' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(box.disabled).toBe(true);
    expect(button.disabled).toBe(true);
    expect(onSend).not.toHaveBeenCalled();
  });

  describe('while the agent works, with a stop action', () => {
    function working(lang: 'pt' | 'en') {
      store().setLang(lang);
      const onSend = vi.fn();
      const onStop = vi.fn();
      const view = render(<InputBar onSend={onSend} disabled={false} onStop={onStop} />);
      const box = screen.getByRole('textbox') as HTMLTextAreaElement;
      const sendButton = screen.getByRole('button', { name: 'Enviar' });
      const setWorking = (w: boolean) => view.rerender(<InputBar onSend={onSend} disabled={w} onStop={onStop} />);
      return { onSend, onStop, box, sendButton, setWorking, user: userEvent.setup() };
    }

    test.each([
      ['pt', 'Parar'],
      ['en', 'Stop'],
    ] as const)('%s: a stop button titled %s in the send button\'s place; click and Escape stop', async (lang, title) => {
      const { onSend, onStop, box, sendButton, setWorking, user } = working(lang);
      const sizeClass = sendButton.className.split(' ').find((c) => c !== 'send-button');
      setWorking(true);
      const stop = screen.getByRole('button', { name: title });
      expect(stop.getAttribute('title')).toBe(title);
      expect(stop.classList.contains(sizeClass!)).toBe(true);
      expect(stop.querySelector('rect')).not.toBeNull();
      expect(screen.queryByRole('button', { name: 'Enviar' })).toBeNull();
      expect(stop.parentElement!.lastElementChild).toBe(stop);
      await user.click(stop);
      expect(onStop).toHaveBeenCalledTimes(1);
      expect(box.disabled).toBe(false);
      expect(box.readOnly).toBe(true);
      box.focus();
      await user.keyboard('x{Enter}{Escape}');
      expect(onStop).toHaveBeenCalledTimes(2);
      expect(onSend).not.toHaveBeenCalled();
      expect(box.value).toBe('');

      setWorking(false);
      expect(screen.queryByRole('button', { name: title })).toBeNull();
      expect(box.readOnly).toBe(false);
      await user.type(box, 'ok{Enter}');
      expect(onSend).toHaveBeenCalledWith('ok');
      expect(onStop).toHaveBeenCalledTimes(2);
    });

    it('Escape first closes an open command list, then stops', async () => {
      const { onStop, box, setWorking, user } = working('pt');
      await user.type(box, '/co');
      setWorking(true);
      await user.keyboard('{Enter}{Escape}');
      expect(shownCommands()).toEqual([]);
      expect(box.value).toBe('/co');
      expect(onStop).not.toHaveBeenCalled();
      await user.keyboard('{Escape}');
      expect(onStop).toHaveBeenCalledTimes(1);
    });

    it('Escape while idle never stops', async () => {
      const { onStop, box, user } = working('pt');
      await user.type(box, 'oi{Escape}');
      expect(onStop).not.toHaveBeenCalled();
    });
  });

  it('pointing selects a suggestion and clicking takes it and refocuses the box', async () => {
    const { box, user } = setup();
    await user.type(box, '/co');
    const option = screen.getAllByRole('option')[3];
    await user.hover(option);
    expect(option.getAttribute('aria-selected')).toBe('true');
    await user.click(option);
    expect(box.value).toBe('/commit ');
    expect(document.activeElement).toBe(box);
  });
});

describe('MessageList and MessageBubble', () => {
  it('shows the welcome while the chat is empty', () => {
    render(<MessageList />);
    expect(screen.getByText('<Tavio />')).toBeTruthy();
  });

  it('draws each message with its role class: answers as Markdown, the user\'s text as typed', () => {
    store().addMessage(msg('user', '**oi** `x`\n# nada\n<b>b</b>'));
    store().addMessage(msg('assistant', 'Veja:\n```ts\nconst a = 1;\n```\nuse `x`'));
    store().addMessage(msg('system', 'Arquivo salvo: a.ts'));
    const { container } = render(<MessageList />);
    expect([...container.querySelectorAll('.message')].map((e) => e.className)).toEqual([
      'message user',
      'message assistant',
      'message system',
    ]);
    expect(container.querySelector('.code-block')!.textContent).toBe('const a = 1;\n');
    expect(container.querySelector('.inline-code')!.textContent).toBe('x');
    expect(container.querySelector('.message.assistant .message-bubble')!.textContent).not.toContain('ts\n');
    const user = container.querySelector('.message.user .message-bubble')!;
    expect(user.textContent).toBe('**oi** `x`\n# nada\n<b>b</b>');
    expect(user.children).toHaveLength(0);
  });

  it('thinking indicator only on the last assistant message with no text', async () => {
    store().addMessage(msg('assistant', ''));
    store().addMessage(msg('user', 'q'));
    store().addMessage(msg('assistant', ''));
    store().setStatus('thinking');
    const { container } = render(<MessageList />);
    const bubbles = container.querySelectorAll('.message.assistant');
    expect(bubbles[0].querySelector('.thinking-indicator')).toBeNull();
    expect(within(bubbles[1] as HTMLElement).getByText('Pensando...')).toBeTruthy();
    act(() => store().appendStreaming('Oi'));
    await nextFrame();
    expect(container.querySelector('.thinking-indicator')).toBeNull();
    expect(bubbles[1].textContent).toContain('Oi');
  });

  it('streamed text redraws only the last assistant bubble and is never drawn twice', async () => {
    const older = msg('assistant', 'antes');
    store().addMessage(older);
    store().addMessage(msg('user', 'q'));
    store().addMessage(msg('assistant', ''));
    const { container } = render(<MessageList />);
    const bubble = () => container.querySelectorAll('.message.assistant .message-bubble')[1];
    const olderNode = container.querySelector('.message.assistant .message-bubble')!.firstChild;
    act(() => {
      store().appendStreaming('abc ');
      store().appendStreaming('def');
    });
    await nextFrame();
    expect(bubble().textContent).toBe('abc def');
    act(() => store().flushStreaming());
    expect(bubble().textContent).toBe('abc def');
    act(() => store().appendStreaming(' ghi'));
    await nextFrame();
    expect(bubble().textContent).toBe('abc def ghi');
    expect(container.querySelector('.message.assistant .message-bubble')!.firstChild).toBe(olderNode);
  });

  it('a closing fence turns streamed prose into a code block', async () => {
    store().addMessage(msg('assistant', ''));
    const { container } = render(<MessageList />);
    act(() => store().appendStreaming('x\n```js\nlet a'));
    await nextFrame();
    expect(container.querySelector('.code-block')).toBeNull();
    expect(container.textContent).toContain('```js');
    act(() => store().appendStreaming('\n```\n'));
    await nextFrame();
    expect(container.querySelector('.code-block')!.textContent).toBe('let a\n');
  });

  it('tool and file-edit cards sit below the bubble; a file-edit click opens its diff', async () => {
    const edit = { callId: 'auto_1', path: 'src/new.ts', isNew: true, diff: '+x', additions: 3, deletions: 0 };
    store().viewFile('other.ts', 'x');
    store().addMessage(
      msg('assistant', 'feito', {
        toolCalls: [{ callId: 'c1', tool: 'run_shell_command', args: { command: 'ls' }, status: 'done', result: 'a\nb' }],
        fileEdits: [edit],
      }),
    );
    const { container } = render(<MessageList />);
    const children = [...container.querySelector('.message.assistant')!.children].map((e) => e.className);
    expect(children).toEqual(['message-bubble', 'tool-calls-container', 'file-edits-container']);
    const card = container.querySelector('.file-edit-card')!;
    expect(card.textContent).toContain('\u2728');
    expect(card.textContent).toContain('+3');
    expect(card.textContent).toContain('-0');
    expect(card.textContent).toContain('novo');
    await userEvent.click(card);
    expect(store()).toMatchObject({ viewingDiff: edit, viewingFile: null, rightPanelOpen: true });
  });

  test.each([
    ['pt', 'interrompido', 'interrompido'],
    ['en', 'interrupted', 'stopped'],
  ] as const)('%s: a stopped answer is marked %s in its bubble and its unfinished tool %s', (lang, mark, toolLabel) => {
    store().setLang(lang);
    const calls = [
      { callId: 'c1', tool: 'read_file', args: {}, status: 'done' as const, result: 'x' },
      { callId: 'c2', tool: 'glob', args: { pattern: '*' }, status: 'stopped' as const },
    ];
    store().addMessage(msg('assistant', 'completa'));
    store().addMessage(msg('user', 'q'));
    store().addMessage(msg('assistant', 'parcial', { interrupted: true, toolCalls: calls }));
    const { container } = render(<MessageList />);
    const [done, stopped] = container.querySelectorAll('.message.assistant');
    expect(done.querySelector('.interrupted-mark')).toBeNull();
    expect(stopped.querySelector('.message-bubble .interrupted-mark')!.textContent).toBe(mark);
    expect([...stopped.querySelectorAll('.tool-card')].map((c) => c.className)).toEqual(['tool-card done', 'tool-card stopped']);
    expect([...stopped.querySelectorAll('.tool-status')].map((c) => [c.className, c.textContent])).toEqual([
      ['tool-status done', 'ok'],
      ['tool-status stopped', toolLabel],
    ]);
  });

  it('a turn stopped while thinking shows the mark instead of the indicator', () => {
    store().addMessage(msg('assistant', '', { interrupted: true }));
    store().setStatus('idle');
    const { container } = render(<MessageList />);
    expect(container.querySelector('.thinking-indicator')).toBeNull();
    expect(container.querySelector('.message-bubble')!.children).toHaveLength(1);
    expect(container.querySelector('.message-bubble .interrupted-mark')).not.toBeNull();
  });

  it('scrolls to the bottom when messages change', () => {
    const { container } = render(<MessageList />);
    const list = container.querySelector('.message-list') as HTMLDivElement;
    Object.defineProperty(list, 'scrollHeight', { value: 900, configurable: true });
    act(() => store().addMessage(msg('user', 'q')));
    expect(list.scrollTop).toBe(900);
  });
});

describe('the reasoning block', () => {
  const toggle = (scope: HTMLElement, name: string) => within(scope).getByRole('button', { name });
  const answers = (container: HTMLElement) => [...container.querySelectorAll<HTMLElement>('.message.assistant')];

  test.each([
    ['pt', 'Raciocinio'],
    ['en', 'Reasoning'],
  ] as const)('%s: an answer with reasoning shows it closed, titled %s, above its text; a click opens and closes it', async (lang, title) => {
    store().setLang(lang);
    const reasoning = 'Linha <b>um</b> & dois\n\n  recuada\nfim';
    store().addMessage(msg('assistant', 'A resposta.', { reasoning }));
    store().addMessage(msg('user', 'q'));
    store().addMessage(msg('assistant', 'Sem raciocinio.'));
    const { container } = render(<MessageList />);
    const [withIt, without] = answers(container);
    expect(without.querySelector('.reasoning-block')).toBeNull();
    const bubble = withIt.querySelector('.message-bubble')!;
    expect(bubble.firstElementChild!.className).toBe('reasoning-block');
    const button = toggle(withIt, title);
    expect(button.getAttribute('aria-expanded')).toBe('false');
    expect(withIt.querySelector('.reasoning-text')).toBeNull();
    expect(bubble.textContent).toBe(title + 'A resposta.');

    await userEvent.click(button);
    expect(button.getAttribute('aria-expanded')).toBe('true');
    const body = withIt.querySelector('.reasoning-text')!;
    expect(button.getAttribute('aria-controls')).toBe(body.id);
    expect(body.textContent).toBe(reasoning); // plain text, line breaks and spaces as they came
    expect(body.querySelector('b')).toBeNull();
    expect(body.compareDocumentPosition(within(bubble as HTMLElement).getByText('A resposta.'))).toBe(
      Node.DOCUMENT_POSITION_FOLLOWING,
    );

    await userEvent.click(button);
    expect(button.getAttribute('aria-expanded')).toBe('false');
    expect(withIt.querySelector('.reasoning-text')).toBeNull();
  });

  it('takes the thinking indicator\'s place while only reasoning has come, and stays after the turn ends', async () => {
    store().setLang('pt');
    store().addMessage(msg('user', 'q'));
    store().addMessage(msg('assistant', ''));
    act(() => store().setStatus('thinking'));
    const { container } = render(<MessageList />);
    const answer = answers(container)[0];
    const block = () => answer.querySelector('.reasoning-block');
    expect(within(answer).getByText('Pensando...')).toBeTruthy();
    expect(block()).toBeNull();

    act(() => store().appendReasoning('Vejamos:\n'));
    await nextFrame();
    expect(answer.querySelector('.thinking-indicator')).toBeNull();
    expect(block()!.className).toBe('reasoning-block thinking');
    expect(block()!.getAttribute('aria-busy')).toBe('true');
    expect(block()!.querySelector('.thinking-dots')).not.toBeNull();
    await userEvent.click(toggle(answer, 'Raciocinio'));
    act(() => store().appendReasoning('o arquivo.'));
    await nextFrame();
    expect(answer.querySelector('.reasoning-text')!.textContent).toBe('Vejamos:\no arquivo.');
    expect(block()!.classList.contains('thinking')).toBe(true);

    // The answer's text ends the thinking state; reasoning that comes later still shows.
    act(() => store().appendStreaming('Pronto'));
    await nextFrame();
    expect(block()!.className).toBe('reasoning-block');
    expect(block()!.hasAttribute('aria-busy')).toBe(false);
    expect(block()!.querySelector('.thinking-dots')).toBeNull();
    act(() => store().appendReasoning(' Feito.'));
    await nextFrame();
    expect(answer.querySelector('.reasoning-text')!.textContent).toBe('Vejamos:\no arquivo. Feito.');

    act(() => {
      store().flushStreaming();
      store().setStatus('idle');
    });
    expect(store().messages[1]).toMatchObject({ content: 'Pronto', reasoning: 'Vejamos:\no arquivo. Feito.' });
    expect(answer.querySelector('.reasoning-text')!.textContent).toBe('Vejamos:\no arquivo. Feito.');
    expect(answer.querySelector('.message-bubble')!.textContent).toBe('RaciocinioVejamos:\no arquivo. Feito.Pronto');
  });

  test.each([
    ['the turn ended', 'idle', {}],
    ['the turn was stopped', 'idle', { interrupted: true }],
    ['tools run', 'executing', {}],
  ] as const)('no thinking state once %s, even with no answer text', (_name, status, extra) => {
    store().addMessage(msg('assistant', '', { reasoning: 'so pensei', ...extra }));
    store().setStatus(status);
    const { container } = render(<MessageList />);
    expect(container.querySelector('.reasoning-block')!.className).toBe('reasoning-block');
    expect(container.querySelector('.thinking-indicator')).toBeNull();
  });

  it('an answer with no reasoning, still thinking, shows the indicator and no block', () => {
    store().addMessage(msg('assistant', ''));
    store().setStatus('thinking');
    const { container } = render(<MessageList />);
    expect(container.querySelector('.thinking-indicator')).not.toBeNull();
    expect(container.querySelector('.reasoning-block')).toBeNull();
  });

  it('a fast stream redraws nothing while the block is closed, and at most once a frame while it is open', async () => {
    store().setLang('pt');
    store().addMessage(msg('assistant', ''));
    store().setStatus('thinking');
    let commits = 0;
    const { container } = render(
      <Profiler id="chat" onRender={() => commits++}>
        <MessageList />
      </Profiler>,
    );
    const streamFrames = async (frames: number, piecesPerFrame: number) => {
      for (let f = 0; f < frames; f++) {
        act(() => {
          for (let i = 0; i < piecesPerFrame; i++) store().appendReasoning(`p${f}.${i} `);
        });
        await nextFrame();
      }
    };
    await streamFrames(1, 50);
    expect(container.querySelector('.reasoning-block')).not.toBeNull();
    commits = 0;
    await streamFrames(5, 50);
    expect(commits).toBe(0);

    await userEvent.click(toggle(container, 'Raciocinio'));
    const text = container.querySelector('.reasoning-text')!;
    const drawn = [text.textContent];
    commits = 0;
    for (let f = 0; f < 5; f++) {
      act(() => {
        for (let i = 0; i < 50; i++) store().appendReasoning('x');
      });
      drawn.push(text.textContent); // nothing new before the frame
      await nextFrame();
    }
    expect(commits).toBeGreaterThan(0);
    expect(commits).toBeLessThanOrEqual(5);
    expect(drawn.slice(1).every((t, i) => t!.length === drawn[0]!.length + 50 * i)).toBe(true);
    expect(text.textContent).toBe(store().streamingReasoning);
  });

  it('an older answer keeps its own reasoning while the last one streams', async () => {
    store().setLang('pt');
    store().addMessage(msg('assistant', 'primeira', { reasoning: 'antiga' }));
    store().addMessage(msg('user', 'q'));
    store().addMessage(msg('assistant', ''));
    const { container } = render(<MessageList />);
    act(() => store().appendReasoning('nova'));
    await nextFrame();
    const [older, last] = answers(container);
    await userEvent.click(toggle(older, 'Raciocinio'));
    await userEvent.click(toggle(last, 'Raciocinio'));
    expect(older.querySelector('.reasoning-text')!.textContent).toBe('antiga');
    expect(last.querySelector('.reasoning-text')!.textContent).toBe('nova');
  });
});

describe('a long streamed answer', () => {
  /**
   * Paragraphs with inline code and emphasis, every few a list or a fenced block (untagged:
   * nothing is coloured), as the text to stream, the text it reads as (without line breaks,
   * which Markdown draws as block boundaries), and its number of blocks.
   */
  function longAnswer(chars: number) {
    let text = '';
    let shown = '';
    let blocks = 0;
    for (let p = 0; text.length < chars; p++) {
      for (let l = 0; l < 4; l++) {
        text += `paragraph ${p} line ${l} calls \`f(${l})\` and **goes on** for a while\n`;
        shown += `paragraph ${p} line ${l} calls f(${l}) and goes on for a while`;
      }
      text += '\n';
      if (p % 3 === 1) {
        text += `- item ${p}\n- item *${p + 1}*\n\n`;
        shown += `item ${p}item ${p + 1}`;
      }
      if (p % 3 === 2) {
        const code = `def f${p}(x):\n    return x * ${p}\n`.repeat(3);
        text += '```\n' + code + '```\n\n';
        shown += code.replace(/\n/g, '');
        blocks++;
      }
    }
    return { text, shown, blocks };
  }
  const withoutBreaks = (text: string | null) => text!.replace(/\n/g, '');
  const stream = (text: string) =>
    act(() => {
      for (let i = 0; i < text.length; i += 50) store().appendStreaming(text.slice(i, i + 50));
    });
  const bubbleOf = (container: HTMLElement) => container.querySelector('.message.assistant .message-bubble')!;

  it('formats and draws each part once: only the end of the text changes as it grows, and it reads as streamed', async () => {
    const formatted = vi.spyOn(MarkdownStream.prototype, 'append');
    store().addMessage(msg('assistant', ''));
    const { container } = render(<MessageList />);
    const bubble = bubbleOf(container);
    const changes = new MutationObserver(() => {});
    changes.observe(bubble, { subtree: true, childList: true, characterData: true });
    const { text, shown, blocks } = longAnswer(300_000);
    let runsBefore = 0;
    for (let at = 0; at < text.length; at += 3000) {
      stream(text.slice(at, at + 3000));
      await nextFrame();
      // Runs are only added, and only the one that was last and the new ones change.
      const runs = [...bubble.querySelectorAll(':scope > .text-run')];
      for (const change of changes.takeRecords()) {
        if (change.target === bubble) {
          expect(change.removedNodes).toHaveLength(0);
          change.addedNodes.forEach((run) => expect(runs.indexOf(run as Element)).toBeGreaterThanOrEqual(runsBefore));
        } else {
          expect(runs.findIndex((run) => run.contains(change.target))).toBeGreaterThanOrEqual(runsBefore - 1);
        }
      }
      runsBefore = runs.length;
    }
    expect(runsBefore).toBeGreaterThan(3);
    // The stream still goes on: the end is drawn once it is complete.
    act(() => store().flushStreaming());
    expect(withoutBreaks(bubble.textContent)).toBe(shown);
    expect(bubble.querySelectorAll('.code-block')).toHaveLength(blocks);
    expect(bubble.querySelectorAll('strong')).toHaveLength(4 * bubble.querySelectorAll('p').length);
    // Drawing it again from the message changes nothing.
    changes.takeRecords();
    act(() => store().setStatus('idle'));
    expect(changes.takeRecords()).toEqual([]);
    // Every character was given to the formatter once.
    expect(formatted.mock.calls.reduce((n, [more]) => n + more.length, 0)).toBe(text.length);
  });

  it('a burst is drawn over several frames, a bounded part each, and all of it once moved into the message', async () => {
    store().addMessage(msg('assistant', ''));
    const { container } = render(<MessageList />);
    const bubble = bubbleOf(container);
    const burst = 'a line of plain prose of fifty characters or so..\n'.repeat(Math.ceil((3.5 * FRAME_CHARS) / 50));
    const drawn = () => withoutBreaks(bubble.textContent).length;
    stream(burst);
    const lengths: number[] = [];
    while (lengths.at(-1) !== withoutBreaks(burst).length && lengths.length < 10) {
      await nextFrame();
      lengths.push(drawn());
    }
    expect(lengths.length).toBe(4);
    lengths.forEach((n, i) => expect(n - (lengths[i - 1] ?? 0)).toBeLessThanOrEqual(FRAME_CHARS + 50));

    stream(burst);
    await nextFrame();
    expect(drawn()).toBeLessThan(withoutBreaks(burst).length * 2);
    act(() => store().flushStreaming());
    expect(withoutBreaks(bubble.textContent)).toBe(withoutBreaks(burst + burst));
  });

  it('follows the text to the bottom only while the reader is there', async () => {
    store().addMessage(msg('user', 'q'));
    store().addMessage(msg('assistant', ''));
    const { container } = render(<MessageList />);
    const list = container.querySelector('.message-list') as HTMLDivElement;
    let height = 1000;
    Object.defineProperty(list, 'scrollHeight', { get: () => height, configurable: true });
    Object.defineProperty(list, 'clientHeight', { value: 400, configurable: true });
    const grow = async (to: number) => {
      height = to;
      act(() => store().appendStreaming('x'));
      await nextFrame();
    };
    const scrollTo = (top: number) => {
      list.scrollTop = top;
      fireEvent.scroll(list);
    };
    await grow(1200);
    expect(list.scrollTop).toBe(1200);
    scrollTo(300); // the reader goes up to read
    await grow(1500);
    expect(list.scrollTop).toBe(300);
    scrollTo(1500 - 400 - 20); // and back down, near enough to the bottom
    await grow(1800);
    expect(list.scrollTop).toBe(1800);
    scrollTo(0);
    height = 2000;
    act(() => store().addMessage(msg('user', 'again'))); // sending follows again
    expect(list.scrollTop).toBe(2000);
  });
});

describe('Revert on the file-edit cards', () => {
  const edit = (path: string) => ({ callId: `auto_${path}`, path, isNew: false, diff: '-a\n+b', additions: 1, deletions: 1 });
  const writer = (...paths: string[]) => msg('assistant', 'feito', { fileEdits: paths.map(edit) });
  const revertCards = (container: HTMLElement) =>
    [...container.querySelectorAll('.file-edit-card')]
      .filter((c) => c.querySelector('.file-edit-revert'))
      .map((c) => c.querySelector('.file-edit-path')!.textContent);

  function setup(lang: 'pt' | 'en' = 'pt') {
    store().setLang(lang);
    store().addMessage(msg('user', 'crie a.ts'));
    store().addMessage(writer('a.ts'));
    store().addMessage(msg('user', 'mude b.ts e c.ts'));
    store().addMessage(writer('b.ts', 'c.ts'));
    store().addMessage(msg('user', 'explique'));
    store().addMessage(msg('assistant', 'so texto'));
    const onSend = vi.fn();
    const view = render(<MessageList onSend={onSend} />);
    return { onSend, ...view };
  }

  it('only the cards of the last turn that wrote files offer it, and it moves to a newer such turn', () => {
    const { container } = setup();
    expect(revertCards(container)).toEqual(['b.ts', 'c.ts']);
    act(() => {
      store().addMessage(msg('user', 'crie d.ts'));
      store().addMessage(writer('d.ts'));
    });
    expect(revertCards(container)).toEqual(['d.ts']);
  });

  test.each([
    ['pt', 'Reverter', 'Desfaz as edicoes do agente da ultima resposta que escreveu arquivos'],
    ['en', 'Revert', "Undoes the agent's edits from its last answer that wrote files"],
  ] as const)('%s: a click sends /revert once and does not open the diff', async (lang, label, title) => {
    const { onSend } = setup(lang);
    const button = screen.getAllByRole('button', { name: label })[1];
    expect(button.getAttribute('title')).toBe(title);
    await userEvent.click(button);
    expect(onSend.mock.calls).toEqual([['/revert']]);
    expect(store()).toMatchObject({ viewingDiff: null, rightPanelOpen: false });
  });

  test.each([
    ['thinking', true],
    ['executing', true],
    ['idle', false],
    ['error', false],
  ] as const)('while the status is %s it is disabled: %s', async (status, disabled) => {
    const { onSend } = setup();
    act(() => store().setStatus(status));
    const buttons = screen.getAllByRole('button', { name: 'Reverter' }) as HTMLButtonElement[];
    expect(buttons.map((b) => b.disabled)).toEqual([disabled, disabled]);
    await userEvent.click(buttons[0]);
    expect(onSend).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it('a list that cannot send offers no Revert', () => {
    store().addMessage(writer('a.ts'));
    const { container } = render(<MessageList />);
    expect(container.querySelector('.file-edit-card')).not.toBeNull();
    expect(container.querySelector('.file-edit-revert')).toBeNull();
  });
});

describe('an error naming the model page', () => {
  // Not the address the UI signs in to: the button opens the one the error names.
  const PAGE = 'http://contas.local:8090/dashboard/model';
  test.each([
    ['an error that names the page', 'system', `Erro do proxy: nenhum modelo configurado; configure em ${PAGE}.`, 'pt', 'Configurar modelo\u2026'],
    ['the same in English', 'system', `no upstream model: see ${PAGE}`, 'en', 'Configure model\u2026'],
    ['an error without it', 'system', 'Proxy error: 500', 'pt', null],
    ['an answer that names it', 'assistant', `Veja ${PAGE}`, 'pt', null],
  ] as const)('%s', async (_name, role, text, lang, label) => {
    store().setLang(lang);
    store().addMessage(msg(role, text));
    const invoke = vi.fn(async () => null);
    window.__TAVIO_NATIVE__ = { invoke };
    try {
      const { container } = render(<MessageList />);
      const button = container.querySelector<HTMLButtonElement>('.configure-model-button');
      if (label === null) {
        expect(button).toBeNull();
        return;
      }
      expect(button!.closest('.message-bubble')).not.toBeNull();
      expect(button!.textContent).toBe(label);
      await userEvent.click(button!);
      expect(invoke.mock.calls).toEqual([['sidecar:open', { path: PAGE }]]);
    } finally {
      delete window.__TAVIO_NATIVE__;
    }
  });
});

describe('ToolCard', () => {
  test.each([
    ['running', undefined, 'executando...'],
    ['done', 'r', 'ok'],
  ] as const)('status %s', (status, result, label) => {
    const { container } = render(
      <ToolCard call={{ callId: 'c', tool: 'mystery', args: { q: 'find me' }, status, result }} />,
    );
    expect(container.querySelector('.tool-card')!.className).toBe(`tool-card ${status}`);
    expect(container.querySelector(`.tool-status.${status}`)!.textContent).toBe(label);
    expect(container.textContent).toContain('\u2699\uFE0F');
    expect(container.querySelector('.tool-args')!.textContent).toBe('find me');
  });

  it('expands to show the result and collapses again; an empty result shows no body', async () => {
    const user = userEvent.setup();
    const { container, rerender } = render(
      <ToolCard call={{ callId: 'c', tool: 'read_file', args: {}, status: 'done', result: 'line1\nline2' }} />,
    );
    expect(container.querySelector('.tool-card-body')).toBeNull();
    await user.click(container.querySelector('.tool-card-header')!);
    expect(container.querySelector('.tool-card-body')!.textContent).toBe('line1\nline2');
    rerender(<ToolCard call={{ callId: 'c', tool: 'read_file', args: {}, status: 'done', result: 'line1\nline2' }} />);
    expect(container.querySelector('.tool-card-body')).not.toBeNull();
    await user.click(container.querySelector('.tool-card-header')!);
    expect(container.querySelector('.tool-card-body')).toBeNull();
    rerender(<ToolCard call={{ callId: 'c', tool: 'read_file', args: {}, status: 'done', result: '' }} />);
    await user.click(container.querySelector('.tool-card-header')!);
    expect(container.querySelector('.tool-card-body')).toBeNull();
  });
});
