import { describe, expect, test } from 'vitest';
import { decodeAgentMessage } from './protocol';

const frame = (value: unknown) => JSON.stringify(value);

describe('decodeAgentMessage', () => {
  test.each([
    ['a well-formed edit keeps every member', { type: 'file_edit', call_id: 'auto_0123456789ab', path: 'a.ts', is_new: true, original: '', modified: 'x', diff: '+x', additions: 1, deletions: 0 },
      { type: 'file_edit', call_id: 'auto_0123456789ab', path: 'a.ts', is_new: true, original: '', modified: 'x', diff: '+x', additions: 1, deletions: 0 }],
    ['missing members of an edit read as empty', { type: 'file_edit', is_new: 'yes', additions: 'two', deletions: Infinity },
      { type: 'file_edit', call_id: '', path: '', is_new: false, original: '', modified: '', diff: '', additions: 0, deletions: 0 }],
    ['non-string text is written out', { type: 'content_delta', content: 42 }, { type: 'content_delta', content: '42' }],
    ['null text is empty', { type: 'content_delta', content: null }, { type: 'content_delta', content: '' }],
    ['arguments that are not an object', { type: 'tool_call_start', tool: 'glob', call_id: 'c', args: 'x' },
      { type: 'tool_call_start', tool: 'glob', call_id: 'c', args: {} }],
    ['context files that are not a list', { type: 'context_update', files: 'a.ts' }, { type: 'context_update', files: [] }],
    ['context files are read as text', { type: 'context_update', files: ['a', 3] }, { type: 'context_update', files: ['a', '3'] }],
    ['a tree that is not a list', { type: 'file_tree', tree: {} }, { type: 'file_tree', tree: [], root: undefined }],
    ['file content from an older agent: no size, no read-only word', { type: 'file_content', path: 'a', content: 'x' },
      { type: 'file_content', path: 'a', content: 'x', size: undefined, read_only: undefined }],
    ['file content the agent calls read-only', { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: true },
      { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: true }],
    ['file content the agent calls editable', { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: false },
      { type: 'file_content', path: 'a', content: 'x', size: 1, read_only: false }],
    ['a read-only word that is not a boolean counts as absent', { type: 'file_content', path: 'a', content: 'x', read_only: 'yes' },
      { type: 'file_content', path: 'a', content: 'x', size: undefined, read_only: undefined }],
    ['a failed save keeps its reason', { type: 'file_saved', path: '/x', success: false, error: 'denied' },
      { type: 'file_saved', path: '/x', success: false, error: 'denied' }],
    ['done after a turn', { type: 'done', usage: { rounds: 3 } }, { type: 'done', usage: { rounds: 3 } }],
    ['done after a plan', { type: 'done' }, { type: 'done' }],
    ['status cancelled', { type: 'status', status: 'cancelled' }, { type: 'status', status: 'cancelled' }],
    ['the sandbox mode', { type: 'sandbox', mode: 'off' }, { type: 'sandbox', mode: 'off' }],
  ])('%s', (_name, input, expected) => {
    expect(decodeAgentMessage(frame(input))).toEqual(expected);
  });

  test.each([
    ['not JSON', 'not json{'],
    ['a list', frame([{ type: 'done' }])],
    ['null', 'null'],
    ['no type', frame({ content: 'x' })],
    ['a type that is not text', frame({ type: 7 })],
    ['an unknown type', frame({ type: 'mystery' })],
    ['a type named like a member of every object', frame({ type: '__proto__' })],
    ['another such name', frame({ type: 'constructor' })],
    ['a status the UI does not act on', frame({ type: 'status', status: 'sleeping' })],
    ['a sandbox mode the UI does not know', frame({ type: 'sandbox', mode: 'Project' })],
    ['a sandbox message without its mode', frame({ type: 'sandbox' })],
  ])('%s is ignored', (_name, input) => {
    expect(decodeAgentMessage(input)).toBeNull();
  });
});
