/*
 * Turns a program name and arguments into one Windows command line, splits such a line back into
 * its parts, and merges variables into an environment block. Quoting and splitting follow the same
 * backslash rules, so a change to one needs the matching change in the other. The program name has
 * simpler rules than the arguments on both sides. The functions share no state; environment names
 * are compared by ordinal value, ignoring case, throughout.
 */
#include "platform/win32/command_line.h"

#include <algorithm>

#include "platform/win32/win32_util.h"

namespace kv::platform::win32 {

// An empty argument must still become a pair of quotes, or it would vanish between the blanks.
// Backslashes are counted and held back until the next character shows whether they need doubling:
// a\"b becomes "a\\\"b", with 2 * 1 + 1 = 3 backslashes before the inner quote.
std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes not followed by a quote are literal and stay single.
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::expected<std::wstring, std::string> build_command_line(std::string_view program,
                                                            const std::vector<std::string>& args) {
  auto name = widen_strict(program);
  if (!name) return std::unexpected(std::string("the program name is not valid UTF-8"));
  // The name ends at the next quote and has no escape for one, so such a name cannot be expressed.
  if (name->find(L'"') != std::wstring::npos)
    return std::unexpected(std::string("the program name holds a double quote"));
  std::wstring line;
  // The program name knows no escapes: plain quotes when it has blanks.
  if (name->empty() || name->find_first_of(L" \t") != std::wstring::npos)
    line = L"\"" + *name + L"\"";
  else
    line = *name;
  for (const auto& a : args) {
    auto w = widen_strict(a);
    if (!w) return std::unexpected(std::string("an argument is not valid UTF-8"));
    line.push_back(L' ');
    line += quote_argument(*w);
  }
  if (line.size() > kMaxCommandLine) return std::unexpected(std::string("the command line is too long"));
  return line;
}

// The result has at least one element: an empty line gives one empty program name. An unclosed
// quote runs to the end of the line.
std::vector<std::wstring> split_command_line(std::wstring_view line) {
  std::vector<std::wstring> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program name.
  std::wstring name;
  if (i < n && line[i] == L'"') {
    ++i;
    while (i < n && line[i] != L'"') name.push_back(line[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) name.push_back(line[i++]);
  }
  out.push_back(std::move(name));
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      const wchar_t c = line[i];
      if (blank(c) && !quoted) break;
      if (c == L'\\') {
        std::size_t k = 0;
        while (i < n && line[i] == L'\\') {
          ++k;
          ++i;
        }
        // Pairs of backslashes before a quote collapse to one each. An odd one left over makes the
        // quote literal: three and a quote give \". After an even count the quote is left for the
        // next pass, which treats it as a delimiter.
        if (i < n && line[i] == L'"') {
          arg.append(k / 2, L'\\');
          if (k % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
        } else {
          arg.append(k, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        // A doubled quote inside quotes is one literal quote and the quoting goes on: "a""b" gives
        // a"b.
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

bool same_env_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

namespace {

// The name of an entry "NAME=value"; a leading '=' belongs to the name.
std::wstring_view entry_name(std::wstring_view entry) {
  // Searching from index 1 keeps the leading sign: "=C:=C:\dir" has the name "=C:".
  const std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool name_less(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

}  // namespace

// An added variable replaces current ones whatever their case: Path=a with PATH=b added leaves
// only PATH=b.
std::wstring environment_block(const std::vector<std::wstring>& current,
                               const std::vector<std::pair<std::wstring, std::wstring>>& add) {
  std::vector<std::wstring> entries;
  for (const auto& e : current) {
    if (e.empty()) continue;
    const std::wstring_view name = entry_name(e);
    const bool replaced =
        std::any_of(add.begin(), add.end(), [&](const auto& kv) { return same_env_name(kv.first, name); });
    if (!replaced) entries.push_back(e);
  }
  for (const auto& [name, value] : add) {
    // A later addition of the same name wins.
    std::erase_if(entries, [&](const std::wstring& e) { return same_env_name(entry_name(e), name); });
    entries.push_back(name + L"=" + value);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) { return name_less(entry_name(a), entry_name(b)); });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  // An empty block still needs two terminators, one here and the final one below.
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace kv::platform::win32
