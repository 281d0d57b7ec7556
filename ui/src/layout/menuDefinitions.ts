import type { Lang } from '../store/language';
import { CONFIGURE_MODEL_LABEL, MODEL_SETTINGS_PATH } from '../util/modelSettings';

interface MenuItemText {
  label: Record<Lang, string>;
  shortcut?: string;
  tooltip: Record<Lang, string>;
  /** The item is disabled while no project folder is open. */
  needsProject?: boolean;
}

/** A panel of the UI itself that a menu item opens. */
export type MenuPanel = 'conversations';

/**
 * An item either sends a slash command to the agent, as if typed, opens a page of the
 * account service (a path after its address) in the user's browser, or opens a panel.
 */
export type MenuItem = MenuItemText &
  (
    | { command: string; page?: never; panel?: never }
    | { page: string; command?: never; panel?: never }
    | { panel: MenuPanel; command?: never; page?: never }
  );

export interface MenuDefinition {
  label: Record<Lang, string>;
  items: MenuItem[];
}

export const MENU_DEFINITIONS: readonly MenuDefinition[] = [
  {
    label: { pt: 'Sessao', en: 'Session' },
    items: [
      {
        label: { pt: 'Conversas anteriores\u2026', en: 'Previous conversations\u2026' },
        panel: 'conversations',
        needsProject: true,
        tooltip: {
          pt: 'Lista as conversas salvas deste projeto; um clique retoma uma delas',
          en: "Lists this project's saved conversations; a click resumes one",
        },
      },
      {
        label: { pt: 'Limpar conversa', en: 'Clear chat' },
        command: '/clear',
        shortcut: 'Ctrl+L',
        tooltip: {
          pt: 'Limpa o historico de mensagens da conversa atual',
          en: 'Clears the message history of the current conversation',
        },
      },
      {
        label: { pt: 'Resetar tudo', en: 'Reset all' },
        command: '/reset',
        tooltip: { pt: 'Limpa conversa, contexto e edits pendentes', en: 'Clears chat, context files and pending edits' },
      },
      {
        label: { pt: 'Compactar contexto', en: 'Compact context' },
        command: '/compact',
        tooltip: {
          pt: 'Compacta o historico de conversa para liberar espaco no contexto',
          en: 'Compacts conversation history to free context space',
        },
      },
      {
        label: { pt: 'Indexar projeto (RAG)', en: 'Index project (RAG)' },
        command: '/rag',
        tooltip: {
          pt: 'Cria indice inteligente do projeto para busca de contexto relevante',
          en: 'Creates smart project index for relevant context search',
        },
      },
      {
        label: { pt: 'Uso de tokens', en: 'Token usage' },
        command: '/tokens',
        tooltip: {
          pt: 'Mostra quantas mensagens e tokens estimados na sessao',
          en: 'Shows messages and estimated tokens in session',
        },
      },
      {
        label: CONFIGURE_MODEL_LABEL,
        page: MODEL_SETTINGS_PATH,
        tooltip: {
          pt: 'Abre no navegador a pagina do servidor onde se escolhe o modelo',
          en: "Opens the server's model settings page in the browser",
        },
      },
    ],
  },
  {
    label: { pt: 'Contexto', en: 'Context' },
    items: [
      {
        label: { pt: 'Listar contexto', en: 'List context' },
        command: '/context',
        tooltip: { pt: 'Mostra quais arquivos o agente usa como referencia', en: 'Shows which files the agent uses as reference' },
      },
      {
        label: { pt: 'Listar arquivos', en: 'List files' },
        command: '/ls',
        tooltip: { pt: 'Lista arquivos do projeto e marca os do contexto', en: 'Lists project files and marks those in context' },
      },
      {
        label: { pt: 'Remover todos', en: 'Drop all' },
        command: '/drop',
        tooltip: { pt: 'Remove todos os arquivos do contexto do agente', en: 'Removes all files from agent context' },
      },
    ],
  },
  {
    label: { pt: 'Codigo', en: 'Code' },
    items: [
      {
        label: { pt: 'Ver diff', en: 'View diff' },
        command: '/diff',
        tooltip: { pt: 'Mostra o ultimo diff de codigo pendente', en: 'Shows the last pending code diff' },
      },
      {
        label: { pt: 'Desfazer commit', en: 'Undo commit' },
        command: '/undo',
        tooltip: { pt: 'Desfaz o ultimo commit git', en: 'Undoes the last git commit' },
      },
      {
        label: { pt: 'Fazer commit', en: 'Commit changes' },
        command: '/commit',
        tooltip: { pt: 'Faz commit de todas as mudancas pendentes no git', en: 'Commits all pending changes in git' },
      },
    ],
  },
  {
    label: { pt: 'Ajuda', en: 'Help' },
    items: [
      {
        label: { pt: 'Comandos', en: 'Commands' },
        command: '/help',
        tooltip: { pt: 'Lista todos os comandos slash disponiveis', en: 'Lists all available slash commands' },
      },
    ],
  },
];
