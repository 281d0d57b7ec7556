/*
 * Splits a command line into words by the shell's quoting rules, without its expansions: $, * and
 * | are copied like letters. One pass builds the current word and stores it at an unquoted blank
 * or at the end, so adjacent quoted and plain pieces join into one word. A quote left open clears
 * the words already found and sets the error, so no partial list is returned.
 */
#include "process/process.hpp"

namespace tavio::process {

Words split_words(std::string_view text) {
  Words result;
  std::string word;
  bool in_word = false;  // a word has begun (possibly empty, as with "")
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) result.words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word
      // starts.
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 == n) {  // a lone trailing backslash stays itself
        word += '\\';
        in_word = true;
        ++i;
      } else if (text[i + 1] == '\n') {  // line continuation: removed entirely
        i += 2;
      } else {
        word += text[i + 1];
        in_word = true;
        i += 2;
      }
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        result.words.clear();
        result.error = "No closing quotation";
        return result;
      }
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= n) {
          result.words.clear();
          result.error = "No closing quotation";
          return result;
        }
        const char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n) {
          const char e = text[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
        }
        // A backslash before any other character is kept, and that character follows on the next
        // turn.
        word += d;
        ++i;
      }
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) result.words.push_back(std::move(word));
  return result;
}

}  // namespace tavio::process
