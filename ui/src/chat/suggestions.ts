import type { Lang } from '../store/language';

export interface CommandSuggestion {
  command: string;
  /** In Portuguese, the list's own language. */
  description: string;
  /** In English, where the entry has one; otherwise both languages show the Portuguese. */
  descriptionEn?: string;
}

/** Also sent by the Revert button of the file-edit cards. */
export const REVERT_SUGGESTION: CommandSuggestion = {
  command: '/revert',
  description: 'Desfaz as edicoes do agente da ultima resposta que escreveu arquivos',
  descriptionEn: "Undoes the agent's edits from its last answer that wrote files",
};

export const COMMAND_SUGGESTIONS: readonly CommandSuggestion[] = [
  { command: '/help', description: 'Mostra todos os comandos' },
  { command: '/clear', description: 'Limpa historico de conversa' },
  { command: '/reset', description: 'Limpa tudo (conversa + contexto)' },
  { command: '/new', description: 'Nova conversa (mantendo projeto e RAG)' },
  { command: '/compact', description: 'Compacta contexto' },
  { command: '/save', description: 'Salva sessao em arquivo' },
  { command: '/load', description: 'Carrega sessao de arquivo' },
  { command: '/sessions', description: 'Lista as conversas salvas do projeto', descriptionEn: "Lists the project's saved conversations" },
  { command: '/resume', description: 'Retoma uma conversa salva', descriptionEn: 'Resumes a saved conversation' },
  {
    command: '/rewind',
    description: 'Volta para antes de uma mensagem (arquivos tambem)',
    descriptionEn: 'Goes back to before a message (files too)',
  },
  { command: '/tokens', description: 'Uso estimado de tokens' },
  { command: '/settings', description: 'Mostra configuracoes atuais' },
  { command: '/exit', description: 'Sair do app' },
  { command: '/add', description: 'Adiciona arquivo(s) ao contexto' },
  { command: '/drop', description: 'Remove arquivo(s) do contexto' },
  { command: '/read_only', description: 'Adiciona como referencia (sem editar)' },
  { command: '/context', description: 'Lista arquivos no contexto' },
  { command: '/ls', description: 'Lista arquivos do projeto' },
  { command: '/map', description: 'Mapa completo do repositorio' },
  { command: '/rag', description: 'Indexa projeto (busca inteligente)' },
  { command: '/mcp', description: 'Gerencia servidores MCP' },
  { command: '/web', description: 'Busca conteudo de URL' },
  { command: '/code', description: 'Gera/edita codigo (modo padrao)' },
  { command: '/architect', description: 'Planeja arquitetura antes de codar' },
  { command: '/ask', description: 'Pergunta sem editar arquivos' },
  { command: '/diff', description: 'Mostra ultimo diff pendente' },
  { command: '/test', description: 'Roda testes' },
  { command: '/lint', description: 'Roda linter' },
  { command: '/run', description: 'Executa comando shell' },
  {
    command: '/sandbox',
    description: 'Confina os comandos do modelo (project/offline/off)',
    descriptionEn: "Confines the model's commands (project/offline/off)",
  },
  { command: '/git', description: 'Executa comando git' },
  { command: '/status', description: 'Git status' },
  { command: '/log', description: 'Git log' },
  { command: '/undo', description: 'Desfaz ultimo commit' },
  REVERT_SUGGESTION,
  { command: '/commit', description: 'Faz commit das mudancas' },
  { command: '/push', description: 'Push pro remoto' },
  { command: '/pull', description: 'Pull do remoto' },
  { command: '/branch', description: 'Gerencia branches' },
  { command: '/stash', description: 'Git stash' },
  { command: '/review', description: 'Code review de diff ou PR' },
  { command: '/pr', description: 'GitHub Pull Requests' },
  { command: '/issue', description: 'GitHub Issues' },
  { command: '/copy', description: 'Copia ultima resposta' },
  { command: '/copy_context', description: 'Copia contexto como markdown' },
  { command: '/model', description: 'Troca modelo' },
  { command: '/models', description: 'Lista modelos disponiveis' },
];

/**
 * The suggestions for the text in the input box: every command that begins with the
 * trimmed, lower-cased text, when that text begins with "/" and holds no space.
 */
export function suggestionsFor(text: string): CommandSuggestion[] {
  const t = text.trim();
  if (!t.startsWith('/') || t.includes(' ')) return [];
  const prefix = t.toLowerCase();
  return COMMAND_SUGGESTIONS.filter((s) => s.command.startsWith(prefix));
}

export function suggestionDescription(suggestion: CommandSuggestion, lang: Lang): string {
  return lang === 'en' && suggestion.descriptionEn ? suggestion.descriptionEn : suggestion.description;
}
