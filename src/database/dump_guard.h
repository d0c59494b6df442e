// What a dump file may not do before it is loaded: touch the server's own
// `mysql` schema or its accounts, or carry a line the server cannot take.
//
// The text is followed as a stream (bounded memory, whatever the file's
// size) by a small SQL tokenizer: quoted text and comments are skipped,
// executable comments ("/*!40101 ... */", "/*M!100000 ... */") are read as the
// code they are. The meaning of a backslash in quoted text depends on the
// session's sql_mode (NO_BACKSLASH_ESCAPES), which the file itself may set:
// the text is therefore also read without backslash escapes, and what that
// reading finds counts as soon as the file mentions NO_BACKSLASH_ESCAPES
// anywhere outside comments (also when split over several quoted parts) or
// sets sql_mode from anything but a quoted text or a variable. (Read that way
// from the start, a shop's own data such as 'O\'Brien' would turn the rest of
// its line into code.) Our own dumps never carry any of it.
//
// This is a check of what a file says, not a sandbox: the hard limits are the
// server's --secure-file-priv, the client's sandbox and --local-infile=0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

enum class DumpRisk {
  system_schema,  // names the `mysql` schema (USE mysql, mysql.user, DROP DATABASE mysql, ...)
  accounts,       // CREATE/ALTER/DROP/RENAME USER, CREATE/DROP ROLE, GRANT, REVOKE, SET PASSWORD
  line_too_long,  // a line longer than the server's packet limit
};

// The server's packet limit as the programs are given it (--max-allowed-packet=64M).
inline constexpr std::uint64_t kMaxPacketBytes = 64ull * 1024 * 1024;

class DumpGuard {
 public:
  explicit DumpGuard(std::uint64_t max_line = kMaxPacketBytes);
  void feed(std::string_view piece);
  // The first thing found, if any (once found it stays).
  std::optional<DumpRisk> found() const { return found_; }

  // The end of the text (a word at the very end is read too).
  void finish();

  // One reading of the text.
  struct Reader {
    bool backslash_escapes = true;
    unsigned char state = 0;       // where the reading is (code, quoted text, a comment, ...)
    char quote = 0;                // ' " or `
    bool in_exec_comment = false;  // code inside "/*! ... */"
    bool after_database = false;   // DATABASE or SCHEMA [IF [NOT] EXISTS] just read
    std::string word;              // the word or quoted text being read
    bool word_quoted = false;
    // The last three tokens: upper-cased words, quoted text with its quote
    // char in front, punctuation as itself.
    std::string prev1, prev2, prev3;
    std::optional<DumpRisk> found;
    // The last letters of words and quoted text outside comments, and
    // whether they (or a sql_mode set from an expression) may have turned
    // backslash escapes off.
    std::string recent;
    bool escapes_may_be_off = false;
    void saw_text_char(char c);
    void feed_char(char c);
    void finish();
    void end_word();
    void token(std::string t);
  };

 private:
  Reader with_escapes_;
  Reader without_escapes_;
  std::uint64_t max_line_;
  std::uint64_t line_ = 0;
  std::optional<DumpRisk> found_;
  std::optional<DumpRisk> found_without_escapes_;
};

// "it changes the server's own `mysql` schema", ... (for messages)
std::string describe(DumpRisk risk);

}  // namespace kv
