import type { Lang } from '../store/language';
import { useAppStore } from '../store/appStore';

export interface ChatTexts {
  /** Title of the button that stops the running turn. */
  stop: string;
  /** Mark under the answer of a stopped turn. */
  interrupted: string;
  /** Status label of a tool call whose turn was stopped before its result. */
  toolStopped: string;
}

/** The chat's texts that follow the menu bar's language. */
export const CHAT_TEXTS: Record<Lang, ChatTexts> = {
  pt: { stop: 'Parar', interrupted: 'interrompido', toolStopped: 'interrompido' },
  en: { stop: 'Stop', interrupted: 'interrupted', toolStopped: 'stopped' },
};

export function useChatTexts(): ChatTexts {
  return CHAT_TEXTS[useAppStore((s) => s.lang)];
}
