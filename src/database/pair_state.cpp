/*
 * Turns a till's pairing record into "name = value" text and back, and keeps it on disk. Loading
 * runs from the file through parse_pair_state, which accepts the record only as a whole; storing
 * runs through pair_state_text. The two functions that derive a new record touch no file, so their
 * result lasts only once the caller passes it to store_pair_state. The forms of the identity, the
 * key and the address are checked with the pairing file's own functions.
 */
#include "database/pair_state.h"

#include "database/pairing_file.h"
#include "foundation/settings.h"
#include "platform/private_dir.h"
#include "platform/secure_memory.h"
#include "platform/system.h"
#include "foundation/text_util.h"

namespace kv {

namespace replication_files {
Path pair_state(const Path& root) { return layout::replication_dir(root) / "pair.state"; }
}  // namespace replication_files

namespace {

// Generations count from 1.
std::optional<std::uint64_t> positive(std::string_view s) {
  const auto v = plain_decimal(s);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::string pair_state_text(const PairState& s) {
  std::string text = "# The pairing of this till (written by --pair-standby, --join and --promote).\n";
  text += "pairing = " + s.pairing + "\npair_key = " + s.pair_key + "\ngeneration = " + std::to_string(s.generation) +
          "\n";
  // The two fencing lines are written together or not at all, because the parser refuses one
  // without the other.
  if (s.fenced)
    text += "fenced_generation = " + std::to_string(s.fenced->generation) + "\nfenced_host = " + s.fenced->host + "\n";
  return text;
}

std::optional<PairState> parse_pair_state(std::string_view text) {
  ParsedSettings parsed = parse_settings_text(text);
  auto get = [&](const char* n) -> const std::string* {
    auto it = parsed.values.find(n);
    return it == parsed.values.end() ? nullptr : &it->second;
  };
  const std::string* pairing = get("pairing");
  const std::string* key = get("pair_key");
  const std::string* generation = get("generation");
  std::optional<PairState> out;
  if (pairing && key && generation && is_installation_id(*pairing) && is_pair_key_hex(*key)) {
    if (const auto g = positive(*generation)) {
      PairState s{*pairing, *key, *g, std::nullopt};
      const std::string* fg = get("fenced_generation");
      const std::string* fh = get("fenced_host");
      // Either fencing name makes both required: a lone fenced_host leaves `out` empty, so a
      // half-written fencing is refused and not read as a main that was never replaced.
      if (fg || fh) {
        const auto g2 = fg ? positive(*fg) : std::nullopt;
        if (g2 && fh && is_plain_ipv4(*fh)) {
          s.fenced = Fencing{*g2, *fh};
          out = std::move(s);
        }
      } else {
        out = std::move(s);
      }
    }
  }
  // Reached on success and on refusal alike, as the parsed values include the key. `out` has its
  // own copies and is not affected.
  for (auto& [name, value] : parsed.values) platform::secure_wipe(value);
  return out;
}

PairState pair_state_for_pairing(const std::optional<PairState>& existing, std::string_view own_installation_id,
                                 std::string_view new_key_hex) {
  // An existing state wins as a whole, fencing included; `new_key_hex` is then unused.
  if (existing) return *existing;
  return PairState{std::string(own_installation_id), std::string(new_key_hex), 1, std::nullopt};
}

PairState promoted_pair_state(const PairState& standby_state) {
  PairState s = standby_state;
  // A standby that followed generation 3 becomes the main of generation 4.
  s.generation = standby_state.generation + 1;
  s.fenced.reset();
  return s;
}

std::expected<PairState, PairStateProblem> load_pair_state(const Path& root) {
  const Path file = replication_files::pair_state(root);
  // Tested before reading, so that a till without a pairing is told apart from one whose file
  // cannot be read.
  if (!platform::path_present(file)) return std::unexpected(PairStateProblem::missing);
  auto text = platform::read_file(file);
  if (!text) return std::unexpected(PairStateProblem::unreadable);
  auto state = parse_pair_state(*text);
  platform::secure_wipe(*text);
  if (!state) return std::unexpected(PairStateProblem::damaged);
  return std::move(*state);
}

std::expected<void, std::string> store_pair_state(const Path& root, const PairState& state) {
  if (auto made = platform::ensure_private_dir(layout::replication_dir(root)); !made) return std::unexpected(made.error());
  std::string text = pair_state_text(state);
  auto w = platform::replace_file_atomically(replication_files::pair_state(root), text, true);
  platform::secure_wipe(text);
  return w;
}

}  // namespace kv
