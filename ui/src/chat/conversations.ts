import type { ChatMessage, ConversationSummary } from '../store/records';

/**
 * The files a rewind to the user message `id` puts back: the paths of the file-edit cards from
 * that message on, each once, in the order they were first written. Empty when the message is
 * not in the chat.
 */
export function rewindFiles(messages: readonly ChatMessage[], id: string): string[] {
  const from = messages.findIndex((m) => m.id === id);
  if (from < 0) return [];
  const paths = new Set<string>();
  for (const m of messages.slice(from)) {
    for (const edit of m.fileEdits ?? []) paths.add(edit.path);
  }
  return [...paths];
}

/** Whether the project has a kept conversation to resume other than the agent's current one. */
export function hasResumable(list: readonly ConversationSummary[] | null): boolean {
  return list?.some((c) => !c.current) ?? false;
}

/** The agent's "YYYY-MM-DD HH:MM:SS" to the minute; any other text as it is. */
export function shortDate(updated: string): string {
  return /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(updated) ? updated.slice(0, 16) : updated;
}
