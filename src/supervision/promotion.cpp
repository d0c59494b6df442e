/*
 * Turns a standby till into a main till, or reports why it could not and leaves its role as it
 * was. The checks come first and change nothing; then the new pair state is prepared in memory and
 * the old contents of both files are kept. The step that ends replication in the database receives
 * two callbacks, one that writes the pair state and the settings and one that puts the old texts
 * back, so that the files and the database can change together. Keys and file texts held in memory
 * are wiped on the way out, whichever return is taken.
 */
#include "supervision/promotion.h"

#include <system_error>
#include <thread>

#include "database/pair_state.h"
#include "database/pairing_file.h"
#include "database/standby_join.h"
#include "foundation/server_log.h"
#include "foundation/settings.h"
#include "foundation/standby_settings.h"
#include "platform/secure_memory.h"
#include "platform/system.h"

namespace kv {

namespace fs = std::filesystem;

// The database error is looked at only for the kind `database`; the other two kinds return before
// it. A detail such as "disk full" is added as " (disk full)", and an empty one adds nothing, not
// even the brackets. Only no_tools uses the bare detail, as the reason in its sentence.
std::string promotion_error_message(const PromotionError& e) {
  constexpr const char* kStays = " This till stays the standby it was.";
  const std::string detail = e.database.detail.empty() ? std::string() : " (" + e.database.detail + ")";
  switch (e.kind) {
    case PromotionFailure::not_standby:
      return std::string("This till is not a standby (role = standby): there is nothing to promote. Nothing was "
                         "changed.");
    case PromotionFailure::no_link:
      return "This till is set as a standby but has no replication state" +
             (e.detail.empty() ? std::string() : " (" + e.detail + ")") +
             ": it cannot be promoted. Nothing was changed.";
    case PromotionFailure::database:
      break;
  }
  switch (e.database.kind) {
    case PromoteFailure::no_tools:
      return "Cannot promote this till: " + e.database.detail + "." + kStays;
    case PromoteFailure::database_failed:
      return "Cannot promote this till: its database did not start or refused the promotion" + detail + "." + kStays;
    case PromoteFailure::no_replication:
      return std::string("Cannot promote this till: its database does not replicate from a main till (join it with "
                         "--join FILE first).") + kStays;
    case PromoteFailure::main_answers:
      return std::string("The main till still answers: promoting this till now would make two main tills. Use the "
                         "main till, or stop it for good and try again; if it cannot be stopped and must no longer "
                         "be used, promote with --promote --force.") + kStays;
    case PromoteFailure::apply_failed:
      return "Cannot promote this till: what the main till sent could not all be applied" + detail + "." + kStays +
             " Try again; if it fails again, see the Server log.";
    case PromoteFailure::role_not_stored:
      return "Cannot promote this till: its settings cannot be written" + detail + "." + kStays;
    case PromoteFailure::cancelled:
      return std::string("The promotion was stopped.") + kStays;
  }
  return std::string("The promotion failed.") + kStays;
}

namespace {

// Without an old text the file is removed, so a till that had no pair state before ends up without
// one again. Errors are ignored, as this already runs on a failure path.
void put_back(const Path& p, std::optional<std::string>& old) {
  if (old) {
    (void)platform::replace_file_atomically(p, *old, true);
  } else {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

std::expected<Promoted, PromotionError> promote_standby(const Installation& inst, const PromoteOptions& options) {
  const Path& root = inst.root;
  const StandbySettings roles = standby_settings_from(inst.settings.values, std::thread::hardware_concurrency());
  if (roles.role != TillRole::standby) return std::unexpected(PromotionError{PromotionFailure::not_standby, {}, {}});
  // The text and its parsed form are kept apart so that the error can tell a missing file from a
  // damaged one. The parsed link also supplies the main's installation id if a pair state has to
  // be made below.
  const auto link_text = read_text_if_present(replication_files::standby_state(root));
  const auto link = link_text ? parse_standby_state(*link_text) : std::nullopt;
  if (!link)
    return std::unexpected(PromotionError{PromotionFailure::no_link, {},
                                          replication_files::standby_state(root).string() +
                                              (link_text ? " is damaged" : " is missing")});
  const auto standby = standby_replication_for(root, roles);
  if (!standby) return std::unexpected(PromotionError{PromotionFailure::no_link, {}, {}});

  // The pairing this till followed. A standby joined before pairings had a
  // key gets one of its own: it serves, but a former main cannot hear it.
  Promoted out;
  std::optional<PairState> followed;
  if (auto loaded = load_pair_state(root)) followed = std::move(*loaded);
  if (!followed) {
    // The new key is 32 random bytes stored as hex, 64 digits, which is the form pair_key_bytes
    // expects. The raw bytes are wiped as soon as the hex text exists.
    auto bytes = platform::secure_random_bytes(32);
    if (!bytes)
      return std::unexpected(PromotionError{PromotionFailure::database, {PromoteFailure::role_not_stored, bytes.error()}, {}});
    followed = PairState{link->main_installation_id, hex_of(*bytes), 1, std::nullopt};
    platform::secure_wipe(*bytes);
    out.new_pair_key = true;
  }
  PairState promoted = promoted_pair_state(*followed);
  platform::secure_wipe(followed->pair_key);
  // Declared after `promoted`, so it is destroyed first and wipes the key while the object still
  // exists. This covers the early returns below as well as the normal end.
  struct WipeKey {
    PairState& p;
    ~WipeKey() { platform::secure_wipe(p.pair_key); }
  } wipe_key{promoted};

  const Path pair_file = replication_files::pair_state(root);
  const Path settings_file = layout::settings_file(root);
  // Both old texts are read before anything is written, as they are all that commit and undo have
  // to restore from. They must stay unwiped until replication has ended or failed, which is why
  // their wiping is tied to the end of the function.
  std::optional<std::string> old_pair = read_text_if_present(pair_file);
  std::optional<std::string> old_settings = read_text_if_present(settings_file);
  struct WipeOld {
    std::optional<std::string>& t;
    ~WipeOld() {
      if (t) platform::secure_wipe(*t);
    }
  } wipe_pair{old_pair}, wipe_settings{old_settings};

  RoleChange change;
  // The pair state is written before the role, so the settings do not say main while the pair
  // state still has the old generation. If either write fails, the old pair state is put back and
  // the error returned. Both callbacks refer to local variables and must not be called after this
  // function has returned.
  change.commit = [&]() -> std::expected<void, std::string> {
    if (auto w = store_pair_state(root, promoted); !w) {
      put_back(pair_file, old_pair);
      return std::unexpected(w.error());
    }
    // Edits the existing settings text rather than writing a new one, so only the role is given a
    // new value.
    std::string text = settings_text_with(old_settings.value_or(std::string()), "role", "main");
    auto w = platform::replace_file_atomically(settings_file, text, true);
    platform::secure_wipe(text);
    if (!w) {
      put_back(pair_file, old_pair);
      return std::unexpected(w.error());
    }
    return {};
  };
  // Goes back in the opposite order to commit: the role first, then the pair state.
  change.undo = [&] {
    put_back(settings_file, old_settings);
    put_back(pair_file, old_pair);
  };

  append_server_log(root, std::string("[replication] promoting this standby to main till") +
                              (options.force ? " (forced)" : "") + " (generation " +
                              std::to_string(promoted.generation) + ")");
  // From here the database step decides when the callbacks run. The success line and the result
  // are produced only after it has reported success.
  auto done = end_replication_for_promotion(inst, *standby, change, options);
  if (!done) return std::unexpected(PromotionError{PromotionFailure::database, done.error(), {}});
  out.generation = promoted.generation;
  out.applied_position = done->applied_position;
  out.main_checked = done->main_checked;
  append_server_log(root, "[replication] this till is now the main till (generation " +
                              std::to_string(out.generation) + ")");
  return out;
}

}  // namespace kv
