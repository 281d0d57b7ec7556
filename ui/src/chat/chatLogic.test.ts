import { describe, expect, test } from 'vitest';
import { formatText } from './formatText';
import { argsPreview } from './argsPreview';
import { COMMAND_SUGGESTIONS, suggestionDescription, suggestionsFor } from './suggestions';
import { toolIcon } from './toolIcons';

describe('formatText', () => {
  test.each([
    ['empty text', '', []],
    ['plain prose with markdown-looking marks', '**bold** # h [l](u)', [{ kind: 'prose', parts: [{ kind: 'text', text: '**bold** # h [l](u)' }] }]],
    [
      'inline code spans',
      'use `npm ci` then `x`',
      [{ kind: 'prose', parts: [
        { kind: 'text', text: 'use ' }, { kind: 'code', text: 'npm ci' }, { kind: 'text', text: ' then ' }, { kind: 'code', text: 'x' },
      ] }],
    ],
    ['empty backtick pair stays text', 'a `` b', [{ kind: 'prose', parts: [{ kind: 'text', text: 'a `` b' }] }]],
    [
      'prose then a block with a language tag',
      'Veja:\n```ts\nconst a = 1;\n```',
      [{ kind: 'prose', parts: [{ kind: 'text', text: 'Veja:\n' }] }, { kind: 'block', code: 'const a = 1;\n', lang: 'ts' }],
    ],
    ['block whose first line is blank keeps it', '```\nx\n```', [{ kind: 'block', code: '\nx\n', lang: '' }]],
    ['block on one line drops the tag word', '```only```', [{ kind: 'block', code: '', lang: 'only' }]],
    ['the tag is the trimmed first line', '```  python \nx = 1\n```', [{ kind: 'block', code: 'x = 1\n', lang: 'python' }]],
    [
      'shortest match, two blocks',
      '```a\n1\n``` mid ```b\n2\n```',
      [
        { kind: 'block', code: '1\n', lang: 'a' },
        { kind: 'prose', parts: [{ kind: 'text', text: ' mid ' }] },
        { kind: 'block', code: '2\n', lang: 'b' },
      ],
    ],
    [
      'an unclosed fence stays prose with its backticks',
      'ok\n```py\nprint(1)',
      [{ kind: 'prose', parts: [{ kind: 'text', text: 'ok\n```py\nprint(1)' }] }],
    ],
  ])('%s', (_name, input, expected) => {
    expect(formatText(input)).toEqual(expected);
  });

  test('inline code inside a block is not interpreted', () => {
    expect(formatText('```\na `b` c\n```')).toEqual([{ kind: 'block', code: '\na `b` c\n', lang: '' }]);
  });

  test('the block forms once its closing fence arrives', () => {
    const partial = 'x ```js\nlet a';
    expect(formatText(partial).some((s) => s.kind === 'block')).toBe(false);
    expect(formatText(partial + '\n```')).toEqual([
      { kind: 'prose', parts: [{ kind: 'text', text: 'x ' }] },
      { kind: 'block', code: 'let a\n', lang: 'js' },
    ]);
  });
});

describe('argsPreview', () => {
  const sixty = 'echo 0123456789012345678901234567890123456789012345678901234'.slice(0, 60);
  test.each([
    ['read_file', { absolute_path: '/home/u/p/src/main.rs' }, 'main.rs'],
    ['read_file', {}, ''],
    ['write_file', { path: 'src/app/x.ts', content: '...' }, 'x.ts'],
    ['list_directory', { path: '.' }, '.'],
    ['list_directory', { path: 'a/b/' }, ''],
    ['grep_search', { pattern: 'TODO|FIXME', path: 'src' }, 'TODO|FIXME'],
    ['glob', { pattern: '**/*.ts' }, '**/*.ts'],
    ['run_shell_command', { command: sixty }, sixty.slice(0, 40)],
    ['run_shell_command', { command: 42 }, '42'],
    ['mcp_search', { query: 'q'.repeat(70), limit: 3 }, 'q'.repeat(50)],
    ['mcp_count', { n: 3, name: 'x' }, '{"n":3,"name":"x"}'],
    ['mcp_big', { n: 1, text: 'y'.repeat(80) }, ('{"n":1,"text":"' + 'y'.repeat(80)).slice(0, 50)],
    ['mcp_none', {}, '{}'],
    ['mcp_raw', { raw: 'not json' }, 'not json'],
  ])('%s %j -> %j', (tool, args, expected) => {
    expect(argsPreview(tool, args)).toBe(expected);
  });
});

describe('command suggestions', () => {
  test('the table holds 43 commands in order, /revert after /undo', () => {
    expect(COMMAND_SUGGESTIONS).toHaveLength(43);
    expect(COMMAND_SUGGESTIONS[0]).toEqual({ command: '/help', description: 'Mostra todos os comandos' });
    expect(COMMAND_SUGGESTIONS.at(-1)).toEqual({ command: '/models', description: 'Lista modelos disponiveis' });
    expect(new Set(COMMAND_SUGGESTIONS.map((s) => s.command)).size).toBe(43);
    const undo = COMMAND_SUGGESTIONS.findIndex((s) => s.command === '/undo');
    expect(COMMAND_SUGGESTIONS[undo + 1].command).toBe('/revert');
  });

  const byCommand = (command: string) => COMMAND_SUGGESTIONS.find((s) => s.command === command)!;
  test.each([
    ['/revert', 'pt', 'Desfaz as edicoes do agente da ultima resposta que escreveu arquivos'],
    ['/revert', 'en', "Undoes the agent's edits from its last answer that wrote files"],
    ['/help', 'pt', 'Mostra todos os comandos'],
    ['/help', 'en', 'Mostra todos os comandos'],
  ] as const)('%s described in %s', (command, lang, expected) => {
    expect(suggestionDescription(byCommand(command), lang)).toBe(expected);
  });

  const co = ['/compact', '/context', '/code', '/commit', '/copy', '/copy_context'];
  test.each([
    ['/', COMMAND_SUGGESTIONS.map((s) => s.command)],
    ['/co', co],
    ['/CO', co],
    ['   /co', co],
    ['/help', ['/help']],
    ['/re', ['/reset', '/read_only', '/revert', '/review']],
    ['/rev', ['/revert', '/review']],
    ['/model', ['/model', '/models']],
    ['/add src/a.ts', []],
    ['/zzz', []],
    ['hello', []],
    ['', []],
  ])('%j', (text, expected) => {
    expect(suggestionsFor(text).map((s) => s.command)).toEqual(expected);
  });
});

describe('tool icons', () => {
  test.each([
    ['list_directory', '\u{1F4C2}'],
    ['read_file', '\u{1F4C4}'],
    ['grep_search', '\u{1F50D}'],
    ['glob', '\u{1F310}'],
    ['run_shell_command', '\u{1F4BB}'],
    ['write_file', '\u270F\uFE0F'],
    ['github_search', '\u2699\uFE0F'],
    ['toString', '\u2699\uFE0F'],
  ])('%s', (tool, icon) => {
    expect(toolIcon(tool)).toBe(icon);
  });
});
