/** The key the user typed after `/agent spawn <provider> <model>` never stays on screen. */
const SPAWN_WITH_KEY = /^(\s*\/agent\s+spawn\s+\S+\s+\S+\s+)(\S[\s\S]*?)(\s*)$/i;

export const MASKED_KEY = '••••';

/**
 * The text of a sent message as the chat shows it: as typed, except that the key of an
 * `/agent spawn` command (everything after the model) is masked. The agent gets the text as typed.
 */
export function shownUserText(text: string): string {
  const m = SPAWN_WITH_KEY.exec(text);
  return m ? m[1] + MASKED_KEY + m[3] : text;
}
