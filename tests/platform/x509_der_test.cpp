// The DER layout of the link's certificates and keys, on its own; that other
// systems read the same bytes is shown by tls_material_test's fixture files.
#include "platform/portable/x509_der.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::platform::der {
namespace {

// Each byte becomes two digits, high half first. The loop variable is unsigned char on purpose:
// with a signed char, a byte of 0x80 or more would shift to a negative index into digits.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The first byte is set apart from the rest because it alone can decide the length of a DER
// INTEGER: a top bit of 1 needs a zero byte in front, and a first byte of 0 is dropped.
Bytes32 filled(std::uint8_t first, std::uint8_t rest) {
  Bytes32 b;
  b.fill(rest);
  b[0] = first;
  return b;
}

// One moment and its exact encoding. In the Epoch row 17 is the UTCTime tag, 0d the length 13, and
// 37 30 the characters "70" that open the two-digit year.
struct TimeCase {
  const char* name;
  std::int64_t unix_seconds;
  const char* der_hex;  // tag, length, text
};
// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct, pointers included.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class CertificateTime : public testing::TestWithParam<TimeCase> {};

// Comparing with fixed bytes as well as reading back matters: a writer and a reader that share the
// same mistake would still round-trip.
TEST_P(CertificateTime, IsWrittenAndReadBack) {
  const std::string der = time_der(GetParam().unix_seconds);
  EXPECT_EQ(hex(der), GetParam().der_hex);
  EXPECT_EQ(parse_time(der), GetParam().unix_seconds);
}

// UTCTime up to 2049, GeneralizedTime from 2050 on; leap days and the ends
// of months land where they should.
INSTANTIATE_TEST_SUITE_P(
    Times, CertificateTime,
    testing::Values(TimeCase{"Epoch", 0, "170d3730303130313030303030305a"},  // 700101000000Z
                    TimeCase{"LeapDay2000", 951782400, "170d3030303232393030303030305a"},  // 000229000000Z
                    TimeCase{"Late2046", 2429753708, "170d3436313233303033333530385a"},  // 461230033508Z
                    TimeCase{"LastUtcTime", 2524607999, "170d3439313233313233353935395a"},  // 491231235959Z
                    TimeCase{"First2050", 2524608000, "180f32303530303130313030303030305a"},  // 20500101000000Z
                    TimeCase{"March2100", 4107542400, "180f32313030303330313030303030305a"}),  // 21000301000000Z (2100 is no leap year)
    [](const testing::TestParamInfo<TimeCase>& p) { return std::string(p.param.name); });

// Each entry breaks one rule: no Z, no seconds, 30 February, month 13, hour 24, a letter among the
// digits, an offset in place of Z, a foreign tag, a byte after the value, and a length of 14 over
// 13 characters.
TEST(CertificateTimeText, MalformedTimesAreRefused) {
  // The length byte is taken from the text, so the header is right for whatever is passed and a
  // refusal must come from the text itself. This holds for texts up to 127 bytes, the limit of the
  // one-byte length form.
  auto utc = [](std::string text) { return std::string{'\x17', static_cast<char>(text.size())} + text; };
  for (const std::string& bad :
       {utc("700101000000"), utc("7001010000Z"), utc("700230000000Z"), utc("701301000000Z"), utc("700101240000Z"),
        utc("70010100000aZ"), utc("700101000000+0100"), std::string("\x04\x0d" "700101000000Z", 15),
        utc("700101000000Z") + "x", std::string("\x17\x0e" "700101000000Z", 15)})
    EXPECT_FALSE(parse_time(bad)) << hex(bad);
}

// The sizes in the table are sums: 2 bytes of sequence header, then for r and for s 2 bytes of
// header plus the content. In LeadingZeros, r is 00 11 11... and shrinks to 31 bytes, giving 33; s
// is 00 80 80... and keeps its zero because of the high bit, giving 34. A zero r still needs one
// content byte, giving 3.
struct SignatureCase {
  const char* name;
  std::uint8_t r0, r_rest, s0, s_rest;
  std::size_t der_size;
};
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }

class EcdsaSignature : public testing::TestWithParam<SignatureCase> {};

// r and s become the shortest non-negative INTEGERs: a zero byte in front of
// a high bit, leading zeros dropped.
TEST_P(EcdsaSignature, RoundTripsInItsShortestForm) {
  const auto& c = GetParam();
  // The raw form is fixed at 64 bytes, r in the first 32 and s in the last 32, both with their
  // leading zeros. The reader has to pad the shortened integers back to this width for the final
  // comparison to hold.
  std::array<std::uint8_t, 64> r_s{};
  const Bytes32 r = filled(c.r0, c.r_rest), s = filled(c.s0, c.s_rest);
  std::copy(r.begin(), r.end(), r_s.begin());
  std::copy(s.begin(), s.end(), r_s.begin() + 32);
  const std::string der = ecdsa_signature(r_s);
  EXPECT_EQ(der.size(), c.der_size) << hex(der);
  EXPECT_EQ(parse_ecdsa_signature(der), r_s);
}

INSTANTIATE_TEST_SUITE_P(Values, EcdsaSignature,
                         testing::Values(SignatureCase{"Plain", 0x7f, 0x11, 0x01, 0x22, 2 + 34 + 34},
                                         SignatureCase{"HighBits", 0x80, 0x11, 0xff, 0x22, 2 + 35 + 35},
                                         SignatureCase{"LeadingZeros", 0x00, 0x11, 0x00, 0x80, 2 + 33 + 34},
                                         SignatureCase{"ZeroR", 0x00, 0x00, 0x00, 0x01, 2 + 3 + 33}),
                         [](const testing::TestParamInfo<SignatureCase>& p) { return std::string(p.param.name); });

// Takes the digits in pairs; a single digit left at the end is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(EcdsaSignatureText, NonCanonicalFormsAreRefused) {
  for (const char* bad : {
           "3006020101020101ff",      // a byte after the sequence
           "300702020001020101",      // r with a needless leading zero
           "3006020181020101",        // negative r
           "3005020101020101",        // the sequence one byte short
           "3003020101",              // no s
           "30090201010201010201ff",  // a third integer
           "30800201010201010000",    // indefinite length
           "30050200020101",          // empty r
       })
    EXPECT_FALSE(parse_ecdsa_signature(unhex(bad))) << bad;
  // A well-formed positive INTEGER of 33 bytes, one more than r or s can hold. The sequence length
  // 0x46 is 70, exactly two such values of 35 bytes, so only their size is left as a reason to
  // refuse.
  const std::string value33 = "\x02\x21\x01" + std::string(32, '\x11');
  EXPECT_FALSE(parse_ecdsa_signature("\x30\x46" + value33 + value33));
}

// The three values are byte patterns set independently of each other, not a computed key pair, so
// they suit tests of the layout and not of signing. The y coordinate starts with 00, which must
// survive because a point has fixed-width coordinates, unlike the integers of a signature.
EcKey sample_key() {
  EcKey k;
  k.d = filled(0x5a, 0x01);
  k.pub.x = filled(0x80, 0x02);
  k.pub.y = filled(0x00, 0x03);
  return k;
}

TEST(Pkcs8PrivateKey, RoundTripsWithTheCurveAndPublicPoint) {
  const EcKey key = sample_key();
  // The first 36 bytes are the same for each key of this form: all the headers up to 04 20, after
  // which the 32 bytes of d begin. The content is 135 bytes, more than 127, so its length takes
  // the long form 81 87.
  const std::string der = pkcs8_private_key(key);
  // PrivateKeyInfo { 0, { ecPublicKey, prime256v1 }, OCTET STRING { ECPrivateKey { 1, d, [1] point } } }
  EXPECT_EQ(hex(der.substr(0, 36)), "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420");
  auto back = parse_pkcs8_private_key(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->d, key.d);
  EXPECT_EQ(back->pub, key.pub);
}

TEST(Pkcs8PrivateKey, IncompleteOrForeignKeysAreRefused) {
  const std::string good = pkcs8_private_key(sample_key());
  const std::string p256 = unhex("2a8648ce3d030107");
  std::string other_curve = good;  // 1.2.840.10045.3.1.8
  // Only the last of the eight identifier bytes changes, from 07 to 08. All lengths stay right, so
  // the refusal can come only from the curve.
  other_curve[good.find(p256) + 7] = '\x08';
  // An ECPrivateKey without its public point [1].
  const std::string ec = unhex("3025020101" "0420") + std::string(32, '\x01');
  // The lengths are worked out by hand: 0x13 is 19, for two identifiers of 9 and 10 bytes, and
  // 0x27 is 39, the size of ec.
  const std::string body = unhex("020100" "3013" "06072a8648ce3d0201" "0608") + p256 + unhex("0427") + ec;
  const std::string no_point = unhex("3041") + body;
  // Guards the hand-made header 30 41. With a wrong length no_point would be refused for that
  // reason, and the check on the missing point would prove nothing.
  ASSERT_EQ(body.size(), 0x41u);
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, good.size() - 1})
    EXPECT_FALSE(parse_pkcs8_private_key(good.substr(0, cut))) << cut;
  EXPECT_FALSE(parse_pkcs8_private_key(other_curve));
  EXPECT_FALSE(parse_pkcs8_private_key(no_point));
  // The character '\0' appends one byte, while the literal "\0" would append none.
  EXPECT_FALSE(parse_pkcs8_private_key(good + '\0'));
}

// A server certificate valid for 2592000 seconds, which is 30 days. The serial starts with 0xee,
// whose top bit would make the INTEGER negative, so it exercises the step that clears it: 0xee &
// 0x7f is 0x6e.
CertificateFields server_fields() {
  CertificateFields f;
  f.serial.fill(0xee);
  f.issuer_name = name_der("Shop authority");
  f.subject_common_name = "main";
  f.not_before = 1800000000;
  f.not_after = 1802592000;
  f.subject_key = sample_key().pub;
  f.ipv4 = std::array<std::uint8_t, 4>{192, 168, 1, 10};
  f.authority_key_id = std::string(20, '\x42');
  return f;
}

// parse_certificate is given no issuer key, so this covers the layout and the field values, not
// whether the signature matches.
TEST(Certificate, WhatIsWrittenIsReadBack) {
  const CertificateFields f = server_fields();
  const std::string tbs = tbs_certificate(f);
  const std::string sig = ecdsa_signature({});
  auto cert = parse_certificate(certificate(tbs, sig));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->tbs, tbs);
  EXPECT_EQ(cert->signature_der, sig);
  EXPECT_TRUE(cert->signed_with_ecdsa_sha256);
  EXPECT_EQ(cert->subject_name, name_der("main"));
  EXPECT_EQ(cert->key, f.subject_key);
  EXPECT_FALSE(cert->is_ca);
  ASSERT_EQ(cert->ipv4_addresses.size(), 1u);
  EXPECT_EQ(cert->ipv4_addresses[0], *f.ipv4);
  EXPECT_TRUE(cert->subject_key_id.empty());
  EXPECT_EQ(cert->not_after, f.not_after);
  // The serial is made positive: 0x6e then fifteen 0xee.
  EXPECT_NE(tbs.find(std::string("\x02\x10\x6e", 3) + std::string(15, '\xee')), std::string::npos);
}

// Turns the server fields into those of an authority: the address and the issuer's key id go, and
// its own key id comes in.
TEST(Certificate, AnAuthorityIsMarkedAndKeepsItsKeyId) {
  CertificateFields f = server_fields();
  f.is_ca = true;
  f.ipv4.reset();
  f.authority_key_id.clear();
  f.subject_key_id = std::string(20, '\x07');
  auto cert = parse_certificate(certificate(tbs_certificate(f), ecdsa_signature({})));
  ASSERT_TRUE(cert);
  EXPECT_TRUE(cert->is_ca);
  EXPECT_TRUE(cert->ipv4_addresses.empty());
  EXPECT_EQ(cert->subject_key_id, f.subject_key_id);
}

// Every shorter piece of a certificate, and one with a byte more, is refused
// (a file cut short on disk, or run into another).
TEST(Certificate, TruncatedOrPaddedBytesAreRefused) {
  const std::string der = certificate(tbs_certificate(server_fields()), ecdsa_signature({}));
  // ASSERT ends the test at the first length that is wrongly accepted, so one mistake does not
  // print a line for each length.
  for (std::size_t n = 0; n < der.size(); ++n) ASSERT_FALSE(parse_certificate(der.substr(0, n))) << n;
  EXPECT_FALSE(parse_certificate(der + '\0'));
}

TEST(Pem, FindsTheBlockByItsLabelAndWrapsAt64) {
  // The body is text that is already base64: pem_block only wraps it and pem_body returns it still
  // encoded. 100 characters give one full line of 64 and one of 36.
  const std::string body(100, 'A');
  const std::string block = pem_block("CERTIFICATE", body);
  EXPECT_EQ(block, "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n" + body.substr(64) +
                       "\n-----END CERTIFICATE-----\n");
  // Three blocks with mixed line ends. The wanted ones do not come first, and the private key has
  // a CR LF inside its body that must not appear in the result.
  const std::string text = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\r\n" +
                           pem_block("PRIVATE KEY", "QUJD\r\nREVG") + block;
  EXPECT_EQ(pem_body(text, "CERTIFICATE"), body);
  EXPECT_EQ(pem_body(text, "PRIVATE KEY"), "QUJDREVG");
  EXPECT_FALSE(pem_body(text, "PUBLIC KEY"));
  EXPECT_FALSE(pem_body("-----BEGIN CERTIFICATE-----\nAAAA\n", "CERTIFICATE"));  // no end
}

}  // namespace
}  // namespace kv::platform::der
