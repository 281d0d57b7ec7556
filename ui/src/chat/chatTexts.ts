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
  /** The action on a user message that takes conversation and files back to just before it. */
  rewind: string;
  rewindHint: string;
  /** The confirmation of a rewind: its question, then the files put back, or that there are none. */
  rewindQuestion: string;
  rewindFiles: string;
  rewindNoFiles: string;
  cancel: string;
  close: string;
  /** The button of an empty chat when the project has kept conversations. */
  resumeLast: string;
  /** The list of the project's kept conversations. */
  conversations: string;
  noConversations: string;
  loading: string;
  /** Mark of the agent's current conversation in the list. */
  currentConversation: string;
  userMessages(count: number): string;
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
    rewind: 'Voltar aqui',
    rewindHint: 'Volta a conversa e os arquivos para antes desta mensagem',
    rewindQuestion: 'Voltar a conversa para antes desta mensagem?',
    rewindFiles: 'Estes arquivos voltam a ser como eram antes dela:',
    rewindNoFiles: 'Nenhum arquivo sera alterado.',
    cancel: 'Cancelar',
    close: 'Fechar',
    resumeLast: 'Retomar a ultima conversa',
    conversations: 'Conversas anteriores',
    noConversations: 'Nenhuma conversa salva neste projeto.',
    loading: 'Carregando...',
    currentConversation: 'atual',
    userMessages: (n) => (n === 1 ? '1 mensagem' : `${n} mensagens`),
  },
  en: {
    stop: 'Stop',
    interrupted: 'interrupted',
    toolStopped: 'stopped',
    revert: 'Revert',
    reasoning: 'Reasoning',
    copyCode: 'Copy code',
    codeCopied: 'Copied',
    rewind: 'Rewind here',
    rewindHint: 'Takes the conversation and the files back to just before this message',
    rewindQuestion: 'Go back to just before this message?',
    rewindFiles: 'These files will be put back as they were before it:',
    rewindNoFiles: 'No file will be changed.',
    cancel: 'Cancel',
    close: 'Close',
    resumeLast: 'Resume the last conversation',
    conversations: 'Previous conversations',
    noConversations: 'No saved conversation in this project.',
    loading: 'Loading...',
    currentConversation: 'current',
    userMessages: (n) => (n === 1 ? '1 message' : `${n} messages`),
  },
};

export function useChatTexts(): ChatTexts {
  return CHAT_TEXTS[useAppStore((s) => s.lang)];
}
