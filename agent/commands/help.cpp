/*
 * Builds the text that /help replies with, in Portuguese: a title, then headed groups of command
 * lines, then /help itself. The groups sit in a static table inside help_text, which walks it in
 * order and passes each entry to command_line for indenting and alignment. The text is only a
 * listing: nothing here ties an entry to a command handler, so a command added or renamed
 * elsewhere has to be changed in the table by hand.
 */
#include "commands/help.hpp"

#include <string_view>
#include <vector>

namespace tavio::commands {
namespace {

// Both views point at string literals here, which live as long as the program, so the static table
// can hold them without owning text.
struct Line {
  std::string_view syntax;
  std::string_view description;
};

struct Group {
  std::string_view heading;
  std::vector<Line> lines;
};

// Width that a command's syntax is padded to, not counting the two-space indent or the space
// before the description.
constexpr std::size_t SYNTAX_COLUMN = 16;

std::string command_line(const Line& l) {
  std::string s = "  ";
  s += l.syntax;
  // The test keeps the unsigned subtraction from wrapping. "/exit" (5) gets 11 spaces and
  // "/architect <msg>" (16) none; "/read_only <path>" (17) is not cut, so its description starts
  // one column further right.
  if (l.syntax.size() < SYNTAX_COLUMN) s.append(SYNTAX_COLUMN - l.syntax.size(), ' ');
  s += ' ';
  s += l.description;
  return s;
}

}  // namespace

std::string help_text() {
  // Static, so the vectors are built once, on the first call, and reused after that.
  static const Group groups[] = {
      {"Sessao:",
       {{"/clear", "Limpa historico de conversa"},
        {"/reset", "Limpa conversa + contexto + edits"},
        {"/new", "Nova conversa (mantendo projeto e RAG)"},
        {"/compact [foco]", "Compacta contexto"},
        {"/save [path]", "Salva sessao em arquivo"},
        {"/load [path]", "Carrega sessao de arquivo"},
        {"/sessions", "Lista as conversas salvas do projeto"},
        {"/resume [n]", "Retoma uma conversa salva"},
        {"/rewind [N]", "Volta para antes da mensagem N (arquivos tambem)"},
        {"/tokens", "Uso estimado de tokens"},
        {"/settings", "Mostra configuracoes atuais"},
        {"/exit", "Sair do app"}}},
      {"Contexto:",
       {{"/add <path>", "Adiciona arquivo(s) ao contexto"},
        {"/drop [path]", "Remove arquivo(s) do contexto"},
        {"/read_only <path>", "Adiciona como referencia (sem editar)"},
        {"/context", "Lista arquivos no contexto"},
        {"/ls", "Lista arquivos do projeto"},
        {"/map", "Mapa completo do repositorio"},
        {"/rag", "Indexa projeto (busca inteligente)"},
        {"/mcp", "Gerencia servidores MCP (add/remove/list)"},
        {"/web <url>", "Busca conteudo de URL"}}},
      {"Codigo:",
       {{"/code <msg>", "Gera/edita codigo (modo padrao)"},
        {"/architect <msg>", "Planeja arquitetura antes de codar"},
        {"/ask <msg>", "Pergunta sem editar arquivos"},
        {"/diff", "Mostra ultimo diff pendente"},
        {"/test [cmd]", "Roda testes (default: phpunit)"},
        {"/lint [cmd]", "Roda linter (default: php -l)"},
        {"/run <cmd>", "Executa comando shell"},
        {"/sandbox [modo]", "Confina comandos do modelo (project/offline/off)"},
        {"/copy", "Copia ultima resposta"},
        {"/copy_context", "Copia contexto como markdown"}}},
      {"Git:",
       {{"/git <cmd>", "Executa comando git"},
        {"/status", "Git status"},
        {"/log [n]", "Git log (default: 10)"},
        {"/commit [msg]", "Faz commit das mudancas"},
        {"/undo", "Desfaz ultimo commit"},
        {"/push [remote]", "Push pro remoto"},
        {"/pull", "Pull do remoto"},
        {"/branch", "Gerencia branches (list/create/switch)"},
        {"/stash", "Git stash (pop/list/drop)"},
        {"/review [pr]", "Code review de diff ou PR"}}},
      {"GitHub:",
       {{"/pr", "Pull Requests (list/create/view/diff/checkout)"},
        {"/issue", "Issues (list/view/create)"}}},
      {"Modelo:",
       {{"/model [nome]", "Troca modelo"},
        {"/models", "Lista modelos disponiveis"}}},
  };
  std::string text = "Comandos disponiveis:\n\n";
  for (const Group& g : groups) {
    text += g.heading;
    text += '\n';
    for (const Line& l : g.lines) text += command_line(l) + '\n';
    text += '\n';
  }
  // Added outside the table, so it stands alone after the last blank line and the text ends
  // without a newline.
  text += command_line({"/help", "Mostra esta ajuda"});
  return text;
}

}  // namespace tavio::commands
