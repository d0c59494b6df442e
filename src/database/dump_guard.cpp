/*
 * Reads SQL text in pieces, one character at a time, and looks for statements that would touch the
 * `mysql` schema or the accounts, and for lines over a limit. Two readers get the same characters,
 * one taking a backslash in quoted text as an escape and one not. Each turns its input into
 * tokens, and token() judges a token together with the three before it. What the reader without
 * escapes finds counts only once the other reader has seen a sign that escapes may be off. The
 * caller feeds the text in order and then calls finish(), so that a last word is judged too.
 */
#include "database/dump_guard.h"

#include <cstring>

namespace kv {

namespace {

constexpr std::size_t kWordKeep = 24;  // longer words never match a keyword or "mysql"
constexpr std::string_view kEscapesOff = "NO_BACKSLASH_ESCAPES";

// Bytes from 0x80 up count as letters, so a word in UTF-8 stays one token and cannot leave a
// keyword standing at its end.
bool word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         u >= 0x80;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A name of the system schema: the bare word, or the quoted name, in any case.
bool names_system_schema(const std::string& t) {
  if (t == "MYSQL") return true;
  // A quoted token keeps its opening quote but not the closing one: `mysql` arrives as a backtick
  // and five letters, six characters. A single quote is not accepted here, so the plain value
  // 'mysql' is no name.
  if (t.size() != 6 || (t[0] != '`' && t[0] != '"')) return false;
  std::string rest;
  for (std::size_t i = 1; i < t.size(); ++i) rest += upper(t[i]);
  return rest == "MYSQL";
}

}  // namespace

// The states of one reading. "code" is SQL that runs (also inside an
// executable comment); the others are text the server never runs.
namespace {
// Reader keeps this as an unsigned char that starts at 0, so `code` has to stay the first entry.
enum class St : unsigned char {
  code,
  after_dash,       // "-"
  after_dashdash,   // "--": a comment when blank or control follows
  after_slash,      // "/"
  comment_head,     // "/*"
  comment_head_m,   // "/*M"
  exec_digits,      // "/*!" or "/*M!": the version number
  block_comment,
  block_star,
  after_star,       // "*" inside an executable comment: "*/" ends it
  after_backslash,  // a client command ("\u", "\r", ...)
  line_comment,
  quote,
  quote_escape,     // a backslash inside quoted text (when escapes apply)
  quote_maybe_end,  // the quote char again: doubled (literal) or the end
};
}  // namespace

DumpGuard::DumpGuard(std::uint64_t max_line) : max_line_(max_line) { without_escapes_.backslash_escapes = false; }

// Slides a window of the last 20 upper-cased characters. Quotes, commas and blanks never reach it,
// so CONCAT('NO_BACKSLASH', '_ESCAPES') still adds up to the full name.
void DumpGuard::Reader::saw_text_char(char c) {
  recent += upper(c);
  if (recent.size() > kEscapesOff.size()) recent.erase(0, recent.size() - kEscapesOff.size());
  if (recent == kEscapesOff) escapes_may_be_off = true;
}

void DumpGuard::Reader::end_word() {
  if (word.empty() || word_quoted) return;
  // Collecting stops at 25 characters, one more than kWordKeep, which is enough to tell that a
  // word was too long. It then becomes "~", which no rule matches.
  std::string w = word.size() > kWordKeep ? std::string("~") : word;
  word.clear();
  token(std::move(w));
}

// Judges `t` against prev1 to prev3 and only then shifts it in, so the rules see the tokens before
// it.
void DumpGuard::Reader::token(std::string t) {
  if (found) return;
  // The schema: "mysql." / "`mysql`.", USE mysql, CONNECT mysql, \u mysql,
  // {CREATE|ALTER|DROP} {DATABASE|SCHEMA} [IF [NOT] EXISTS] mysql.
  if (t == "." && names_system_schema(prev1)) found = DumpRisk::system_schema;
  if (names_system_schema(t)) {
    if (prev1 == "USE" || prev1 == "CONNECT" || prev1 == "\\U" || prev1 == "\\R") found = DumpRisk::system_schema;
    // The flag must be tested before it is updated below, because the name itself clears it. In
    // DROP DATABASE IF EXISTS mysql, DATABASE sets it, IF and EXISTS leave it alone, and the name
    // meets it still set.
    if (after_database) found = DumpRisk::system_schema;
  }
  if (t == "DATABASE" || t == "SCHEMA") after_database = true;
  else if (t != "IF" && t != "NOT" && t != "EXISTS") after_database = false;
  // sql_mode set from an expression (a number, a function) may turn escapes off.
  if ((prev1 == "=" && prev2 == "SQL_MODE") || (prev1 == "=" && prev2 == ":" && prev3 == "SQL_MODE")) {
    // `SET sql_mode = 0` sets the flag. A quoted value does not, because saw_text_char has already
    // looked through its letters, and neither does "@", the start of a variable.
    if (t.empty() || (t[0] != '\'' && t[0] != '"' && t != "@")) escapes_may_be_off = true;
  }
  // Accounts.
  if (t == "GRANT" || t == "REVOKE") found = DumpRisk::accounts;
  if (t == "PASSWORD" && prev1 == "SET") found = DumpRisk::accounts;
  if (t == "USER" || t == "ROLE") {
    if (prev1 == "CREATE" || prev1 == "ALTER" || prev1 == "DROP" || prev1 == "RENAME") found = DumpRisk::accounts;
    // CREATE OR REPLACE USER is the reason three earlier tokens are kept.
    if (prev1 == "REPLACE" && prev2 == "OR" && prev3 == "CREATE") found = DumpRisk::accounts;
    if (t == "ROLE" && prev1 == "DEFAULT" && prev2 == "SET") found = DumpRisk::accounts;
  }
  // Oldest first: the other way round, one token would run through all three places.
  prev3 = std::move(prev2);
  prev2 = std::move(prev1);
  prev1 = std::move(t);
}

// Takes one character through the state machine. `return` means the character is used up;
// `continue` means the state ended before it, so the same character is read again as code. In "-5"
// the 5 ends after_dash, which emits "-", and then starts a word.
void DumpGuard::Reader::feed_char(char c) {
  auto st = static_cast<St>(state);
  auto set = [&](St s) { state = static_cast<unsigned char>(s); };
  for (;;) {
    switch (st) {
      case St::code:
        if (c == '\'' || c == '"' || c == '`') {
          // A word can touch a quote without a blank, as in USE`mysql`, so it has to become a
          // token first.
          end_word();
          quote = c;
          word.assign(1, c);
          word_quoted = true;
          set(St::quote);
          return;
        }
        if (word_char(c)) {
          if (word.size() <= kWordKeep) word += upper(c);
          saw_text_char(c);
          return;
        }
        end_word();
        switch (c) {
          case '#': set(St::line_comment); return;
          case '-': set(St::after_dash); return;
          case '/': set(St::after_slash); return;
          case '\\': set(St::after_backslash); return;
          case '*':
            if (in_exec_comment) {
              set(St::after_star);
              return;
            }
            token("*");
            return;
          default:
            if (static_cast<unsigned char>(c) > ' ') token(std::string(1, c));
            return;
        }
      case St::after_dash:
        if (c == '-') {
          set(St::after_dashdash);
          return;
        }
        token("-");
        st = St::code;
        set(st);
        continue;
      case St::after_dashdash:
        // In "5--3" no blank follows, so the dashes are two minus signs. A line break right after
        // "--" already ends the comment.
        if (static_cast<unsigned char>(c) <= ' ') {
          set(c == '\n' ? St::code : St::line_comment);
          return;
        }
        token("-");
        token("-");
        st = St::code;
        set(st);
        continue;
      case St::after_slash:
        if (c == '*') {
          set(St::comment_head);
          return;
        }
        token("/");
        st = St::code;
        set(st);
        continue;
      case St::comment_head:
        if (c == '!') {
          set(St::exec_digits);
          return;
        }
        if (c == 'M') {
          set(St::comment_head_m);
          return;
        }
        st = St::block_comment;
        set(st);
        continue;
      case St::comment_head_m:
        if (c == '!') {
          set(St::exec_digits);
          return;
        }
        st = St::block_comment;
        set(st);
        continue;
      case St::exec_digits:
        if (c >= '0' && c <= '9') return;
        in_exec_comment = true;
        st = St::code;
        set(st);
        continue;
      case St::block_comment:
        if (c == '*') set(St::block_star);
        return;
      case St::block_star:
        if (c == '/') set(St::code);
        else if (c != '*') set(St::block_comment);
        return;
      case St::after_star:
        if (c == '/') {
          in_exec_comment = false;
          set(St::code);
          return;
        }
        token("*");
        st = St::code;
        set(st);
        continue;
      case St::after_backslash:
        token(std::string("\\") + upper(c));
        set(St::code);
        return;
      case St::line_comment:
        if (c == '\n') set(St::code);
        return;
      case St::quote:
        // Names in backticks have no backslash escapes in either reading.
        if (c == '\\' && backslash_escapes && quote != '`') {
          set(St::quote_escape);
          return;
        }
        if (c == quote) {
          set(St::quote_maybe_end);
          return;
        }
        if (word.size() <= kWordKeep) word += c;
        saw_text_char(c);
        return;
      case St::quote_escape:
        // The escaped character is kept without its backslash, and a quote here does not end the
        // text.
        if (word.size() <= kWordKeep) word += c;
        saw_text_char(c);
        set(St::quote);
        return;
      case St::quote_maybe_end:
        if (c == quote) {  // doubled: the quote char itself
          if (word.size() <= kWordKeep) word += c;
          set(St::quote);
          return;
        }
        {
          std::string t = word.size() > kWordKeep ? std::string("~") : word;
          word.clear();
          word_quoted = false;
          token(std::move(t));
        }
        st = St::code;
        set(st);
        continue;
    }
    return;
  }
}

// Line lengths are checked over the whole piece before any character is tokenized. The count
// carries over between pieces and leaves out the line break: with a limit of 10, pieces of 6 and 5
// characters without a break make 11 and are refused, while exactly 10 pass.
void DumpGuard::feed(std::string_view piece) {
  if (found_) return;
  std::size_t at = 0;
  while (at < piece.size()) {
    const void* nl = std::memchr(piece.data() + at, '\n', piece.size() - at);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data()) : piece.size();
    line_ += end - at;
    if (line_ > max_line_) {
      found_ = DumpRisk::line_too_long;
      return;
    }
    if (nl) {
      line_ = 0;
      at = end + 1;
    } else {
      at = end;
    }
  }
  for (char c : piece) {
    with_escapes_.feed_char(c);
    if (with_escapes_.found) break;
  }
  if (!found_without_escapes_) {
    for (char c : piece) {
      without_escapes_.feed_char(c);
      if (without_escapes_.found) break;
    }
    // Held back rather than reported, because the sign that escapes may be off can come in a later
    // piece.
    found_without_escapes_ = without_escapes_.found;
  }
  if (with_escapes_.found) found_ = with_escapes_.found;
  else if (found_without_escapes_ && with_escapes_.escapes_may_be_off) found_ = found_without_escapes_;
}

void DumpGuard::Reader::finish() {
  // Quoted text that ends the file is whole once its closing quote is read.
  if (static_cast<St>(state) == St::quote_maybe_end) {
    std::string t = word.size() > kWordKeep ? std::string("~") : word;
    word.clear();
    word_quoted = false;
    state = static_cast<unsigned char>(St::code);
    token(std::move(t));
    return;
  }
  // Text in a quote that was never closed gives no token, since end_word skips quoted words.
  end_word();
}

// Flushes both readers and then decides by the same rule as feed().
void DumpGuard::finish() {
  if (found_) return;
  with_escapes_.finish();
  if (!found_without_escapes_) {
    without_escapes_.finish();
    found_without_escapes_ = without_escapes_.found;
  }
  if (with_escapes_.found) found_ = with_escapes_.found;
  else if (found_without_escapes_ && with_escapes_.escapes_may_be_off) found_ = found_without_escapes_;
}

std::string describe(DumpRisk risk) {
  switch (risk) {
    case DumpRisk::system_schema:
      return "it would change the server's own `mysql` schema";
    case DumpRisk::accounts:
      return "it would change the server's accounts or privileges";
    case DumpRisk::line_too_long:
      return "it holds a line longer than the server's packet limit (64 MB)";
  }
  return "it cannot be loaded safely";
}

}  // namespace kv
