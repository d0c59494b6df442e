#include "database/pairing_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace kv {
namespace {

// The CertificateChanged case searches for the first characters of this text, so a different
// certificate here needs a new pattern there.
const std::string kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIQIRi6zePL6mKjOipn+dNuaTAKBggqhkjOPQQDAjASMRAw\n"
    "DgYDVQQKEwdBY21lIENvMB4XDTE3MTAyMDE5NDMwNloXDTE4MTAyMDE5NDMwNlow\n"
    "-----END CERTIFICATE-----\n";

// Each field is valid, so a case that changes one is refused for that change alone. Several cases
// search for these values literally; changing one here means changing their patterns too.
PairingFile sample() {
  PairingFile f;
  f.installation_id = "0123456789abcdef0123456789abcdef";
  f.pairing = "fedcba9876543210fedcba9876543210";
  f.generation = 2;
  f.serial = 3;
  f.main_address = "192.168.1.10";
  f.replication_port = 3307;
  f.account = "kv_standby_3";
  f.password = "Abcdefghijklmnop0123456789Qrstu";
  f.clone_account = "kv_clone_3";
  f.clone_password = "Zyxwvutsrqponmlk9876543210Abcde";
  f.pair_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  f.ca_cert_pem = kCert;
  return f;
}

// A stand-in signature over every byte of the body, checked the same way
// (the real one is tested with the platform's and in the pairing test).
std::string fake_sign(std::string_view body) { return "sig:" + std::to_string(std::hash<std::string_view>{}(body)); }
// The first argument is ignored; the body is hashed again and compared. std::hash need only agree
// within one run, so no signature may be stored as a constant. The file carries the signature in
// hex, and "sig:" begins with 's', byte 0x73, which is why cases look for "signature = 73".
SignatureCheck fake_verify() {
  return [](std::string_view, std::string_view body, std::string_view sig) { return sig == fake_sign(body); };
}

std::string sample_text() {
  const PairingFile f = sample();
  return pairing_file_text(f, fake_sign(pairing_body_text(f)));
}

TEST(PairingFile, WrittenTextReadsBackWithEveryField) {
  const std::string text = sample_text();
  // Pins the version line and the order of the first fields, which reading the file back by name
  // would not show.
  EXPECT_TRUE(text.starts_with("kestavion-pairing 2\ninstallation_id = 0123456789abcdef0123456789abcdef\n"
                               "pairing = fedcba9876543210fedcba9876543210\ngeneration = 2\n"));
  auto checked = pairing_file_check(text, fake_verify(), std::nullopt);
  ASSERT_TRUE(checked) << pairing_refusal_message(checked.error());
  const PairingFile& f = *checked;
  EXPECT_EQ(f.installation_id, sample().installation_id);
  EXPECT_EQ(f.serial, 3u);
  EXPECT_EQ(f.main_address, "192.168.1.10");
  EXPECT_EQ(f.replication_port, 3307);
  EXPECT_EQ(f.account, "kv_standby_3");
  EXPECT_EQ(f.password, sample().password);
  EXPECT_EQ(f.clone_account, "kv_clone_3");
  EXPECT_EQ(f.clone_password, sample().clone_password);
  EXPECT_EQ(f.pairing, sample().pairing);
  EXPECT_EQ(f.generation, 2u);
  EXPECT_EQ(f.pair_key, sample().pair_key);
  EXPECT_EQ(f.ca_cert_pem, kCert);
}

// Splitting the text must give back exactly the bytes that were signed, and the signature already
// decoded from hex.
TEST(PairingFile, TheSignatureCoversEveryByteBeforeIt) {
  auto read = read_pairing_text(sample_text());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, pairing_body_text(sample()));
  EXPECT_EQ(read->signature, fake_sign(read->body));
}

// The last argument is the serial already joined, and it is compared with the file's serial, not
// its generation. The sample has serial 3 and generation 2: joined 3 or 2 is accepted, joined 4
// makes the file outdated.
TEST(PairingFile, AFileOfAnEarlierPairingThanOneJoinedIsOutdated) {
  EXPECT_TRUE(pairing_file_check(sample_text(), fake_verify(), 3u));  // the same pairing again
  EXPECT_TRUE(pairing_file_check(sample_text(), fake_verify(), 2u));
  auto old = pairing_file_check(sample_text(), fake_verify(), 4u);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().refusal, PairingRefusal::outdated);
}

struct Refusal {
  const char* name;
  std::string text;
  PairingRefusal refusal;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Changes only the first match; an empty replacement deletes it. A pattern that no longer matches
// yields a text without the version line, so a case expecting tampered or unsupported_version
// fails instead of quietly testing the unchanged sample.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) return "(pattern not found: " + from + ")";
  return text.replace(at, from.size(), to);
}

// A field changed after signing, without a new signature.
std::string altered(const std::string& from, const std::string& to) { return replaced(sample_text(), from, to); }

// A file signed again after a change: the format itself must refuse it.
std::string resigned(void (*change)(PairingFile&)) {
  // The change comes before signing, so the signature matches the altered body. A plain function
  // pointer takes only lambdas without captures.
  PairingFile f = sample();
  change(f);
  return pairing_file_text(f, fake_sign(pairing_body_text(f)));
}

class PairingRefused : public testing::TestWithParam<Refusal> {};

TEST_P(PairingRefused, IsToldApartAndChangesNothing) {
  const Refusal& c = GetParam();
  auto r = pairing_file_check(c.text, fake_verify(), std::nullopt);
  ASSERT_FALSE(r) << c.name;
  EXPECT_EQ(r.error().refusal, c.refusal) << c.name;
  const std::string message = pairing_refusal_message(r.error());
  EXPECT_NE(message.find("Nothing was changed."), std::string::npos) << message;
  // The message may be shown or logged, so it must not repeat the password from the file.
  EXPECT_EQ(message.find(sample().password), std::string::npos);
}

// The version is judged before the signature: LaterVersion keeps a stale signature yet must be
// unsupported_version. TooLarge has a valid first line, and its 20 bytes on top of the limit push
// it over. PairKeyShort leaves 62 of 64 hex digits. UnknownField smuggles its line in through the
// certificate, so it is signed along with the rest. WindowsLineEnds adds a single carriage return,
// which is enough to be refused.
INSTANTIATE_TEST_SUITE_P(
    Files, PairingRefused,
    testing::Values(
        Refusal{"Empty", "", PairingRefusal::foreign},
        Refusal{"SomeOtherText", "name = value\n", PairingRefusal::foreign},
        Refusal{"SettingsFile", "# Kestavion Server installation settings\ndb_root_password = x\n",
                PairingRefusal::foreign},
        Refusal{"MagicWithoutVersion", "kestavion-pairing x\n", PairingRefusal::foreign},
        Refusal{"TooLarge", "kestavion-pairing 2\n" + std::string(kMaxPairingFileBytes, 'a'),
                PairingRefusal::too_large},
        Refusal{"LaterVersion", replaced(sample_text(), "kestavion-pairing 2", "kestavion-pairing 3"),
                PairingRefusal::unsupported_version},
        // A file of the first version: no pair key, no generation.
        Refusal{"EarlierVersion",
                replaced(replaced(replaced(replaced(sample_text(), "kestavion-pairing 2", "kestavion-pairing 1"),
                                           "pairing = fedcba9876543210fedcba9876543210\n", ""),
                                  "generation = 2\n", ""),
                         "pair_key = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n", ""),
                PairingRefusal::unsupported_version},
        Refusal{"PairKeyChanged", altered("pair_key = 00", "pair_key = 01"), PairingRefusal::tampered},
        Refusal{"GenerationChanged", altered("generation = 2", "generation = 9"), PairingRefusal::tampered},
        Refusal{"PairKeyMissing", resigned([](PairingFile& f) { f.pair_key.clear(); }), PairingRefusal::tampered},
        Refusal{"PairKeyShort", resigned([](PairingFile& f) { f.pair_key.resize(62); }), PairingRefusal::tampered},
        Refusal{"PairKeyUpperCase", resigned([](PairingFile& f) { f.pair_key[10] = 'A'; }), PairingRefusal::tampered},
        Refusal{"GenerationZero", resigned([](PairingFile& f) { f.generation = 0; }), PairingRefusal::tampered},
        Refusal{"PairingNotHex", resigned([](PairingFile& f) { f.pairing = std::string(32, 'x'); }),
                PairingRefusal::tampered},
        Refusal{"AddressChanged", altered("192.168.1.10", "192.168.1.66"), PairingRefusal::tampered},
        Refusal{"PortChanged", altered("3307", "3308"), PairingRefusal::tampered},
        Refusal{"PasswordChanged", altered("Abcdefghijklmnop", "Xbcdefghijklmnop"), PairingRefusal::tampered},
        Refusal{"CertificateChanged", altered("MIIBhTCC", "MIIBhTCD"), PairingRefusal::tampered},
        Refusal{"SignatureChanged", altered("signature = 73", "signature = 74"), PairingRefusal::tampered},
        Refusal{"SignatureNotHex", altered("signature = 73", "signature = zz"), PairingRefusal::tampered},
        Refusal{"SignatureMissing", replaced(sample_text(), "signature = ", "signaturX = "), PairingRefusal::tampered},
        Refusal{"Truncated", sample_text().substr(0, sample_text().size() / 2), PairingRefusal::tampered},
        Refusal{"LineAfterSignature", sample_text() + "extra = 1\n", PairingRefusal::tampered},
        Refusal{"WindowsLineEnds", replaced(sample_text(), "\nserial", "\r\nserial"), PairingRefusal::tampered},
        Refusal{"FieldTwice", altered("serial = 3\n", "serial = 3\nserial = 3\n"), PairingRefusal::tampered},
        Refusal{"UnknownField", resigned([](PairingFile& f) { f.ca_cert_pem = "extra = 1\n" + kCert; }),
                PairingRefusal::tampered},
        Refusal{"AddressNotIpv4", resigned([](PairingFile& f) { f.main_address = "main.local"; }),
                PairingRefusal::tampered},
        Refusal{"AccountOfAnotherForm", resigned([](PairingFile& f) { f.account = "root"; }),
                PairingRefusal::tampered},
        Refusal{"AccountWithAQuote", resigned([](PairingFile& f) { f.account = "kv_standby_1'"; }),
                PairingRefusal::tampered},
        Refusal{"PasswordWithBlanks", resigned([](PairingFile& f) { f.password = "Abcdefghijklmnop 0123"; }),
                PairingRefusal::tampered},
        Refusal{"CloneAccountOfAnotherForm", resigned([](PairingFile& f) { f.clone_account = "root"; }),
                PairingRefusal::tampered},
        Refusal{"CloneAccountMissing", altered("clone_account = kv_clone_3\n", ""), PairingRefusal::tampered},
        Refusal{"ClonePasswordShort", resigned([](PairingFile& f) { f.clone_password = "short"; }),
                PairingRefusal::tampered},
        Refusal{"SerialZero", resigned([](PairingFile& f) { f.serial = 0; }), PairingRefusal::tampered},
        Refusal{"PortZero", resigned([](PairingFile& f) { f.replication_port = 0; }), PairingRefusal::tampered},
        Refusal{"IdNotHex", resigned([](PairingFile& f) { f.installation_id = std::string(32, 'g'); }),
                PairingRefusal::tampered}),
    [](const auto& p) { return std::string(p.param.name); });

// Four refusals plus unsupported_version once more, with version 1 instead of 3, make five texts;
// two alike would shrink the set. The version number picks the wording, since an older file needs
// other advice than a newer one.
TEST(PairingFile, MessagesTellTheRefusalsApart) {
  std::set<std::string> seen;
  for (auto r : {PairingRefusal::foreign, PairingRefusal::unsupported_version, PairingRefusal::tampered,
                 PairingRefusal::outdated})
    seen.insert(pairing_refusal_message({r, 3}));
  seen.insert(pairing_refusal_message({PairingRefusal::unsupported_version, 1}));
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_NE(pairing_refusal_message({PairingRefusal::unsupported_version, 1}).find("older Kestavion"),
            std::string::npos);
  EXPECT_EQ(pairing_refusal_message({PairingRefusal::outdated, 0}),
            "This pairing file is outdated: the main till has been paired again since it was made. Nothing was "
            "changed. Make a new one on the main till with --pair-standby.");
}

// Numbers have one accepted spelling, so 010 and the suffix 01 are refused. Account names end in
// digits alone, which keeps quotes and % out, and the standby and clone prefixes are not
// interchangeable.
TEST(PairingFile, ValueForms) {
  EXPECT_TRUE(is_plain_ipv4("10.0.0.1"));
  for (const char* bad : {"10.0.0", "10.0.0.256", "010.0.0.1", "10.0.0.1 ", "a.b.c.d", "", "1.2.3.4.5"})
    EXPECT_FALSE(is_plain_ipv4(bad)) << bad;
  EXPECT_TRUE(is_replication_account_name("kv_standby_12"));
  for (const char* bad : {"kv_standby_", "kv_standby_x", "kv_standby_01", "root", "kv_standby_1%"})
    EXPECT_FALSE(is_replication_account_name(bad)) << bad;
  EXPECT_TRUE(is_clone_account_name("kv_clone_7"));
  for (const char* bad : {"kv_clone_", "kv_clone_07", "kv_standby_7", "kv_clone_7'"})
    EXPECT_FALSE(is_clone_account_name(bad)) << bad;
  // The explicit length 3 matters: without it the string would end at its leading zero byte and be
  // empty.
  EXPECT_EQ(hex_of(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(bytes_of_hex("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(bytes_of_hex("0"));
  EXPECT_FALSE(bytes_of_hex("0G"));
}

}  // namespace
}  // namespace kv
