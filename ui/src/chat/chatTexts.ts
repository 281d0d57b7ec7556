import type { Lang } from '../store/language';
import { useAppStore } from '../store/appStore';

export interface ChatTexts {
  /** Title of the button that stops the running turn. */
  stop: string;
  /** Mark under the answer of a stopped turn. */
  interrupted: string;
  /** Status label of a tool call whose turn was stopped before its result. */
  toolStopped: string;
  /** Button of the file-edit cards of the last turn that wrote files. */
  revert: string;
  /** Title of the block that holds the model's reasoning above an answer. */
  reasoning: string;
  /** Label of a code block's copy button, and what it says once the code is copied. */
  copyCode: string;
  codeCopied: string;
}

/** The chat's texts that follow the menu bar's language. */
export const CHAT_TEXTS: Record<Lang, ChatTexts> = {
  pt: {
    stop: 'Parar',
    interrupted: 'interrompido',
    toolStopped: 'interrompido',
    revert: 'Reverter',
    reasoning: 'Raciocinio',
    copyCode: 'Copiar codigo',
    codeCopied: 'Copiado',
  },
  en: {
    stop: 'Stop',
    interrupted: 'interrupted',
    toolStopped: 'stopped',
    revert: 'Revert',
    reasoning: 'Reasoning',
    copyCode: 'Copy code',
    codeCopied: 'Copied',
  },
};

export function useChatTexts(): ChatTexts {
  return CHAT_TEXTS[useAppStore((s) => s.lang)];
}
