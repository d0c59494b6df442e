/*
 * Writes and reads the DER forms of P-256 keys, certificates, ECDSA signatures and times, and
 * wraps or unwraps base64 text as PEM. Writing goes from the inside out: small pieces become
 * strings that tlv() and seq() wrap, since a length stands before its content. Reading goes from
 * the outside in: take() cuts one element at a time off the front of a view, and a missing or
 * misplaced element ends in nullopt. Nothing here signs or verifies: a caller signs the bytes of
 * tbs_certificate() and passes both to certificate(), while parse_certificate() returns the signed
 * bytes and the signature for checking elsewhere. No state is shared between calls.
 */
#include "platform/portable/x509_der.h"


#include <algorithm>
#include <cstring>

namespace kv::platform::der {

namespace {

// Object identifiers, encoded.
constexpr std::string_view kEcPublicKey{"\x2a\x86\x48\xce\x3d\x02\x01", 7};          // 1.2.840.10045.2.1
constexpr std::string_view kPrime256v1{"\x2a\x86\x48\xce\x3d\x03\x01\x07", 8};       // 1.2.840.10045.3.1.7
constexpr std::string_view kEcdsaWithSha256{"\x2a\x86\x48\xce\x3d\x04\x03\x02", 8};  // 1.2.840.10045.4.3.2
constexpr std::string_view kOrganization{"\x55\x04\x0a", 3};                         // 2.5.4.10
constexpr std::string_view kCommonName{"\x55\x04\x03", 3};                           // 2.5.4.3
constexpr std::string_view kSubjectKeyId{"\x55\x1d\x0e", 3};                         // 2.5.29.14
constexpr std::string_view kKeyUsage{"\x55\x1d\x0f", 3};                             // 2.5.29.15
constexpr std::string_view kSubjectAltName{"\x55\x1d\x11", 3};                       // 2.5.29.17
constexpr std::string_view kBasicConstraints{"\x55\x1d\x13", 3};                     // 2.5.29.19
constexpr std::string_view kAuthorityKeyId{"\x55\x1d\x23", 3};                       // 2.5.29.35
constexpr std::string_view kExtKeyUsage{"\x55\x1d\x25", 3};                          // 2.5.29.37
constexpr std::string_view kServerAuth{"\x2b\x06\x01\x05\x05\x07\x03\x01", 8};       // 1.3.6.1.5.5.7.3.1

// The constructed bit 0x20 is already part of kSequence and kSet. Context tags are written as
// plain numbers below: 0x80 + n for a primitive [n] (0x87 is [7]), 0xa0 + n for a constructed one
// (0xa3 is [3]).
enum Tag : std::uint8_t {
  kBoolean = 0x01,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kOid = 0x06,
  kUtf8String = 0x0c,
  kUtcTime = 0x17,
  kGeneralizedTime = 0x18,
  kSequence = 0x30,
  kSet = 0x31,
};

// --- writing ---

std::string tlv(std::uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  // Below 128 the length is a single byte. Above, a first byte of 0x80 plus the count of length
  // bytes comes before the length in big-endian order: 300 is 0x012c and gives 82 01 2c.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  out += content;
  return out;
}

// The parts must already be encoded elements; they are joined in the order given and wrapped once.
// No parts gives the empty sequence 30 00.
std::string seq(std::initializer_list<std::string_view> parts) {
  std::string content;
  for (std::string_view p : parts) content += p;
  return tlv(kSequence, content);
}

std::string oid(std::string_view encoded) { return tlv(kOid, encoded); }

std::string bytes(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A non-negative INTEGER from big-endian bytes, in its shortest form.
std::string unsigned_integer(std::string_view be) {
  // Leading zeros go, but the last byte stays, so zero is still one byte.
  std::size_t i = 0;
  while (i + 1 < be.size() && be[i] == 0) ++i;
  std::string content(be.substr(i));
  if (content.empty()) content.assign(1, '\0');
  // A set top bit would make the number negative, so a zero byte goes in front: 00 00 85 is first
  // cut to 85 and then written as 00 85.
  if (static_cast<std::uint8_t>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return tlv(kInteger, content);
}

// The first content byte tells how many low bits of the last byte don't count; keys and signatures
// are whole bytes and use 0.
std::string bit_string(std::string_view content, std::uint8_t unused_bits = 0) {
  return tlv(kBitString, std::string(1, static_cast<char>(unused_bits)) + std::string(content));
}

// DER leaves out a value equal to its default, and critical defaults to false, so the flag is
// written only when true.
std::string extension(std::string_view id, bool critical, std::string_view value) {
  return critical ? seq({oid(id), tlv(kBoolean, "\xff"), tlv(kOctetString, value)})
                  : seq({oid(id), tlv(kOctetString, value)});
}

std::string ec_algorithm() { return seq({oid(kEcPublicKey), oid(kPrime256v1)}); }

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the year's end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The division is adjusted to round down for negative
  // years, which keeps the year of the era in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the era is
  // 4, the year of the era 369 and the day of the year 306, so 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
// The inverse of days_from_civil(). parse_time() relies on the pair to detect days a month doesn't
// have.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days gathered so far, so that a plain division by 365 gives
  // the year of the era. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Pads with zeros on the left, so 5 at width 2 becomes "05". A longer number is not cut, so
// callers pass values that fit.
void digits(std::string& out, std::int64_t v, int width) {
  std::string s = std::to_string(v);
  out += std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(s.size()))), '0') + s;
}

// --- reading ---

struct Tlv {
  std::uint8_t tag = 0;
  std::string_view content;
  std::string_view whole;
};

// Reads one TLV from the front of `in` (definite lengths, shortest form).
std::optional<Tlv> take(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<std::uint8_t>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;  // no multi-byte tags here
  std::size_t pos = 2;
  std::size_t len = static_cast<std::uint8_t>(in[1]);
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    // Refuses the indefinite form (n of 0), lengths of more than four bytes, lengths cut short by
    // the end of the input and a leading zero byte.
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[2 + i]);
    // A length under 128 belongs in the short form: 81 7f is refused, 81 80 is accepted. One value
    // thus has a single accepted length encoding.
    if (len < 0x80) return std::nullopt;
    pos += n;
  }
  // Compared by subtraction, as pos + len could overflow where size_t is 32 bits; pos is within
  // the input by now, so the difference can't wrap.
  if (in.size() - pos < len) return std::nullopt;
  Tlv t{tag, in.substr(pos, len), in.substr(0, pos + len)};
  in.remove_prefix(pos + len);
  return t;
}

std::optional<Tlv> take(std::string_view& in, std::uint8_t tag) {
  // Works on a copy, so `in` stays where it was when the tag is another one. That lets a caller
  // try an optional element and carry on.
  std::string_view probe = in;
  auto t = take(probe);
  if (!t || t->tag != tag) return std::nullopt;
  in = probe;
  return t;
}

// Whether the next TLV has `tag` (without taking it).
bool next_is(std::string_view in, std::uint8_t tag) { return !in.empty() && static_cast<std::uint8_t>(in[0]) == tag; }

// Unsigned big-endian value of a non-negative INTEGER, at most `max` bytes.
std::optional<std::string_view> integer_value(const Tlv& t, std::size_t max) {
  std::string_view v = t.content;
  // An INTEGER has at least one byte, and a set top bit means a negative number.
  if (v.empty() || (static_cast<std::uint8_t>(v[0]) & 0x80)) return std::nullopt;
  if (v.size() > 1 && v[0] == 0) {
    if (!(static_cast<std::uint8_t>(v[1]) & 0x80)) return std::nullopt;  // not the shortest form
    v.remove_prefix(1);
  }
  // Measured after the sign byte is gone, so a 256-bit value written in 33 bytes still fits a
  // limit of 32.
  if (v.size() > max) return std::nullopt;
  return v;
}

// Fills up with zeros on the left to 32 bytes. `be` must not be longer than that;
// parse_ecdsa_signature() ensures it through integer_value().
void right_align(std::string_view be, std::uint8_t* out32) {
  std::memset(out32, 0, 32);
  std::memcpy(out32 + (32 - be.size()), be.data(), be.size());
}

// The point of an uncompressed P-256 public key (04 || X || Y).
std::optional<EcPoint> point_from_octets(std::string_view p) {
  // One form byte and two coordinates of 32 bytes make 65; the compressed forms are refused.
  if (p.size() != 65 || p[0] != 0x04) return std::nullopt;
  EcPoint pt;
  std::memcpy(pt.x.data(), p.data() + 1, 32);
  std::memcpy(pt.y.data(), p.data() + 33, 32);
  return pt;
}

// AlgorithmIdentifier { ecPublicKey, prime256v1 }.
bool is_p256_algorithm(std::string_view content) {
  auto a = take(content, kOid);
  auto c = take(content, kOid);
  return a && c && content.empty() && a->content == kEcPublicKey && c->content == kPrime256v1;
}

// The extensions the link reads; others are skipped.
bool read_extensions(std::string_view list, ParsedCertificate& out) {
  while (!list.empty()) {
    auto ext = take(list, kSequence);
    if (!ext) return false;
    std::string_view e = ext->content;
    auto id = take(e, kOid);
    if (!id) return false;
    // The critical flag is absent when false, so it is stepped over only if present.
    if (next_is(e, kBoolean) && !take(e, kBoolean)) return false;
    auto value = take(e, kOctetString);
    if (!value || !e.empty()) return false;
    std::string_view v = value->content;
    if (id->content == kBasicConstraints) {
      auto bc = take(v, kSequence);
      if (!bc) return false;
      std::string_view b = bc->content;
      // An empty sequence is valid for a certificate that is no CA, so a missing BOOLEAN is no
      // error and leaves is_ca as it was.
      if (auto ca = take(b, kBoolean)) out.is_ca = ca->content.size() == 1 && ca->content[0] != 0;
    } else if (id->content == kSubjectAltName) {
      auto names = take(v, kSequence);
      if (!names) return false;
      std::string_view n = names->content;
      while (!n.empty()) {
        auto name = take(n);
        if (!name) return false;
        // Other kinds of name, and addresses of 16 bytes, are passed over without an error.
        if (name->tag == 0x87 && name->content.size() == 4) {  // [7] iPAddress
          std::array<std::uint8_t, 4> ip{};
          std::memcpy(ip.data(), name->content.data(), 4);
          out.ipv4_addresses.push_back(ip);
        }
      }
    } else if (id->content == kSubjectKeyId) {
      auto key_id = take(v, kOctetString);
      if (!key_id) return false;
      out.subject_key_id = std::string(key_id->content);
    }
  }
  return true;
}

}  // namespace

// A name is a sequence of sets, here with one attribute each. The order and string type are part
// of the encoding, so changing either gives a different name to anyone who compares the bytes.
std::string name_der(std::string_view common_name) {
  auto rdn = [](std::string_view type, std::string_view value) {
    return tlv(kSet, seq({oid(type), tlv(kUtf8String, value)}));
  };
  return seq({rdn(kOrganization, "Kestavion"), rdn(kCommonName, common_name)});
}

std::string ec_point_octets(const EcPoint& p) {
  return std::string(1, '\x04') + bytes(p.x.data(), 32) + bytes(p.y.data(), 32);
}

// Builds the part of the certificate that gets signed. The field order is fixed by X.509, and
// issuer_name must come already encoded, as from name_der() or a parsed certificate's
// subject_name.
std::string tbs_certificate(const CertificateFields& f) {
  std::string serial = bytes(f.serial.data(), f.serial.size());
  // Clearing the top bit keeps the serial positive without an extra zero byte, so it never takes
  // more bytes than were given.
  serial[0] = static_cast<char>(static_cast<std::uint8_t>(serial[0]) & 0x7f);
  std::string exts;
  if (f.is_ca) {
    // The second value is a path length of 0: this CA may sign end certificates but no further CA.
    // The view is given its length because a plain literal would end at the zero byte.
    exts += extension(kBasicConstraints, true, seq({tlv(kBoolean, "\xff"), unsigned_integer(std::string_view("\0", 1))}));
    exts += extension(kKeyUsage, true, bit_string("\x06", 1));  // keyCertSign, cRLSign
  } else {
    // The empty sequence means "not a CA", as false is the default and is left out.
    exts += extension(kBasicConstraints, true, seq({}));
    exts += extension(kKeyUsage, true, bit_string("\x88", 3));  // digitalSignature, keyAgreement
    exts += extension(kExtKeyUsage, false, seq({oid(kServerAuth)}));
  }
  if (!f.subject_key_id.empty()) exts += extension(kSubjectKeyId, false, tlv(kOctetString, f.subject_key_id));
  if (!f.authority_key_id.empty()) exts += extension(kAuthorityKeyId, false, seq({tlv(0x80, f.authority_key_id)}));
  if (f.ipv4) exts += extension(kSubjectAltName, false, seq({tlv(0x87, bytes(f.ipv4->data(), 4))}));
  // The version is written as 2, which means v3, the version that has extensions.
  return seq({tlv(0xa0, unsigned_integer("\x02")), unsigned_integer(serial), seq({oid(kEcdsaWithSha256)}),
              f.issuer_name, seq({time_der(f.not_before), time_der(f.not_after)}), name_der(f.subject_common_name),
              seq({ec_algorithm(), bit_string(ec_point_octets(f.subject_key))}), tlv(0xa3, seq({exts}))});
}

// `tbs` goes in byte for byte, since the signature covers exactly those bytes. The algorithm named
// here must equal the one tbs_certificate() wrote inside.
std::string certificate(std::string_view tbs, std::string_view signature_der) {
  return seq({tbs, seq({oid(kEcdsaWithSha256)}), bit_string(signature_der)});
}

std::optional<ParsedCertificate> parse_certificate(std::string_view der) {
  auto outer = take(der, kSequence);
  if (!outer || !der.empty()) return std::nullopt;
  std::string_view c = outer->content;
  auto tbs = take(c, kSequence);
  auto alg = take(c, kSequence);
  auto sig = take(c, kBitString);
  // The leading byte of the signature's bit string must be 0, meaning no unused bits; it is
  // dropped when the signature is copied out.
  if (!tbs || !alg || !sig || !c.empty() || sig->content.empty() || sig->content[0] != 0) return std::nullopt;
  ParsedCertificate out;
  // Kept with its tag and length, because the signature is made over the whole encoded element.
  out.tbs = std::string(tbs->whole);
  out.signature_der = std::string(sig->content.substr(1));
  std::string_view a = alg->content;
  auto alg_id = take(a, kOid);
  // Another algorithm is not a parse error; the flag tells the caller.
  out.signed_with_ecdsa_sha256 = alg_id && alg_id->content == kEcdsaWithSha256 && a.empty();

  std::string_view t = tbs->content;
  // The version is absent from a v1 certificate, so it is optional here.
  if (next_is(t, 0xa0) && !take(t, 0xa0)) return std::nullopt;
  auto serial = take(t, kInteger);
  auto inner_alg = take(t, kSequence);
  auto issuer = take(t, kSequence);
  auto validity = take(t, kSequence);
  auto subject = take(t, kSequence);
  auto spki = take(t, kSequence);
  if (!serial || !inner_alg || !issuer || !validity || !subject || !spki) return std::nullopt;
  out.subject_name = std::string(subject->whole);
  std::string_view v = validity->content;
  // The times are taken with any tag and passed on whole, as parse_time() tells the two formats
  // apart by the tag. The start must be readable but isn't kept.
  auto from = take(v);
  auto until = take(v);
  if (!from || !until || !v.empty() || !parse_time(from->whole)) return std::nullopt;
  auto not_after = parse_time(until->whole);
  if (!not_after) return std::nullopt;
  out.not_after = *not_after;
  std::string_view k = spki->content;
  auto key_alg = take(k, kSequence);
  auto key_bits = take(k, kBitString);
  if (!key_alg || !key_bits || !k.empty() || !is_p256_algorithm(key_alg->content) || key_bits->content.empty() ||
      key_bits->content[0] != 0)
    return std::nullopt;
  auto point = point_from_octets(key_bits->content.substr(1));
  if (!point) return std::nullopt;
  out.key = *point;
  // The fields after the key are optional; only the extensions in [3] are read.
  while (!t.empty()) {
    auto field = take(t);
    if (!field) return std::nullopt;
    if (field->tag != 0xa3) continue;  // issuer or subject unique ids
    std::string_view e = field->content;
    auto list = take(e, kSequence);
    if (!list || !e.empty() || !read_extensions(list->content, out)) return std::nullopt;
  }
  return out;
}

std::string pkcs8_private_key(const EcKey& key) {
  // Every P-256 key has the same layout, so the secret is written once into
  // one buffer (no temporaries left holding it):
  // PrivateKeyInfo { 0, { ecPublicKey, prime256v1 },
  //   OCTET STRING { ECPrivateKey { 1, OCTET STRING d, [1] BIT STRING point } } }
  static constexpr std::string_view head{
      "\x30\x81\x87\x02\x01\x00\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01"
      "\x07\x04\x6d\x30\x6b\x02\x01\x01\x04\x20",
      36};
  // The tags and lengths in `head` and here are constants that hold for a secret of 32 bytes and a
  // point of 65: 36 + 32 + 5 + 65 = 138 bytes in all, of which the outer header takes 3 and
  // announces 0x87, or 135. A change to one part means recounting the enclosing lengths.
  static constexpr std::string_view point_head{"\xa1\x44\x03\x42\x00", 5};
  std::string out;
  // Reserving the full size up front keeps the string from growing, which would leave the secret
  // behind in a freed buffer.
  out.reserve(head.size() + 32 + point_head.size() + 65);
  out += head;
  out.append(reinterpret_cast<const char*>(key.d.data()), 32);
  out += point_head;
  out += ec_point_octets(key.pub);
  return out;
}

std::optional<EcKey> parse_pkcs8_private_key(std::string_view der) {
  auto outer = take(der, kSequence);
  if (!outer || !der.empty()) return std::nullopt;
  std::string_view p = outer->content;
  auto version = take(p, kInteger);
  auto alg = take(p, kSequence);
  auto inner = take(p, kOctetString);
  // Optional attributes [0] and public key [1] of PKCS#8 v2 may follow.
  if (!version || !alg || !inner || version->content.size() != 1 || static_cast<std::uint8_t>(version->content[0]) > 1)
    return std::nullopt;
  std::string_view a = alg->content;
  auto alg_id = take(a, kOid);
  if (!alg_id || alg_id->content != kEcPublicKey) return std::nullopt;
  // The curve may be named here, in the inner key, or in both.
  bool curve_named = false;
  // When parameters are present they must name P-256 and nothing may follow; when absent, the
  // inner key has to name the curve.
  if (!a.empty()) {
    auto curve = take(a, kOid);
    if (!curve || curve->content != kPrime256v1 || !a.empty()) return std::nullopt;
    curve_named = true;
  }
  std::string_view ecpk = inner->content;
  auto ec = take(ecpk, kSequence);
  if (!ec || !ecpk.empty()) return std::nullopt;
  std::string_view e = ec->content;
  auto ec_version = take(e, kInteger);
  auto secret = take(e, kOctetString);
  // The secret must have its full 32 bytes, leading zeros included; a shorter one is refused, not
  // padded.
  if (!ec_version || ec_version->content != "\x01" || !secret || secret->content.size() != 32) return std::nullopt;
  std::optional<EcPoint> pub;
  while (!e.empty()) {
    auto field = take(e);
    if (!field) return std::nullopt;
    std::string_view f = field->content;
    if (field->tag == 0xa0) {
      auto curve = take(f, kOid);
      if (!curve || curve->content != kPrime256v1 || !f.empty()) return std::nullopt;
      curve_named = true;
    } else if (field->tag == 0xa1) {
      auto bits = take(f, kBitString);
      if (!bits || !f.empty() || bits->content.empty() || bits->content[0] != 0) return std::nullopt;
      pub = point_from_octets(bits->content.substr(1));
      if (!pub) return std::nullopt;
    }
  }
  // The public point is optional in the format but required here, as it isn't computed from the
  // secret.
  if (!curve_named || !pub) return std::nullopt;
  EcKey key;
  std::memcpy(key.d.data(), secret->content.data(), 32);
  key.pub = *pub;
  return key;
}

// Turns the fixed form, r then s at 32 bytes each, into two INTEGERs whose lengths vary: leading
// zeros are dropped and a set top bit costs one more byte.
std::string ecdsa_signature(const std::array<std::uint8_t, 64>& r_s) {
  return seq({unsigned_integer(bytes(r_s.data(), 32)), unsigned_integer(bytes(r_s.data() + 32, 32))});
}

std::optional<std::array<std::uint8_t, 64>> parse_ecdsa_signature(std::string_view der) {
  auto outer = take(der, kSequence);
  if (!outer || !der.empty()) return std::nullopt;
  std::string_view c = outer->content;
  auto r = take(c, kInteger);
  auto s = take(c, kInteger);
  if (!r || !s || !c.empty()) return std::nullopt;
  auto rv = integer_value(*r, 32);
  auto sv = integer_value(*s, 32);
  if (!rv || !sv) return std::nullopt;
  std::array<std::uint8_t, 64> out{};
  // Short values are padded back to 32 bytes, so r and s stand at fixed offsets again.
  right_align(*rv, out.data());
  right_align(*sv, out.data() + 32);
  return out;
}

std::string time_der(std::int64_t t) {
  // Rounds down for times before 1970, which keeps `secs` in 0..86399: t = -1 gives day -1 and
  // second 86399, that is 1969-12-31 23:59:59.
  const std::int64_t days = (t >= 0 ? t : t - 86399) / 86400;
  const std::int64_t secs = t - days * 86400;
  const Civil c = civil_from_days(days);
  // X.509 writes years up to 2049 with two digits and later ones with four: 2049 starts with "49"
  // as UTCTime, 2050 with "2050" as GeneralizedTime.
  const bool utc = c.y >= 1950 && c.y < 2050;
  std::string s;
  digits(s, utc ? c.y % 100 : c.y, utc ? 2 : 4);
  digits(s, c.m, 2);
  digits(s, c.d, 2);
  digits(s, secs / 3600, 2);
  digits(s, secs / 60 % 60, 2);
  digits(s, secs % 60, 2);
  s += 'Z';
  return tlv(utc ? kUtcTime : kGeneralizedTime, s);
}

std::optional<std::int64_t> parse_time(std::string_view in) {
  auto t = take(in);
  if (!t || !in.empty()) return std::nullopt;
  // Any other tag gives 0 and is refused below.
  const std::size_t year_digits = t->tag == kUtcTime ? 2 : t->tag == kGeneralizedTime ? 4 : 0;
  std::string_view s = t->content;
  // After the year come ten digits and the Z, so the content has 13 or 15 characters; fractions of
  // a second and time offsets don't fit.
  if (year_digits == 0 || s.size() != year_digits + 11 || s.back() != 'Z') return std::nullopt;
  s.remove_suffix(1);
  if (!std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[pos + i] - '0');
    return v;
  };
  std::int64_t year = num(0, year_digits);
  // The two-digit window matches time_der(): 49 is 2049, 50 is 1950.
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  const std::size_t p = year_digits;
  const unsigned month = num(p, 2), day = num(p + 2, 2), hour = num(p + 4, 2), minute = num(p + 6, 2),
                 second = num(p + 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // A day past the month's end runs on into the next month: 31 April gets the number of 1 May,
  // which converts back to day 1 and not 31.
  const std::int64_t days = days_from_civil(year, month, day);
  if (civil_from_days(days).d != day) return std::nullopt;  // 31 April and the like
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Finds the first block with this label and ignores text around it. Blanks and line breaks are
// dropped, but the rest is not checked to be base64; that is left to whoever decodes it.
std::optional<std::string> pem_body(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const std::size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t from = b + begin.size();
  const std::size_t e = text.find(end, from);
  if (e == std::string_view::npos) return std::nullopt;
  std::string body;
  body.reserve(e - from);  // one buffer: a key's text leaves no stale copies
  for (char ch : text.substr(from, e - from))
    if (ch != '\r' && ch != '\n' && ch != ' ' && ch != '\t') body += ch;
  return body;
}

std::string pem_block(std::string_view label, std::string_view base64) {
  std::string out;
  // The fixed text of both boundary lines is 32 characters and the label appears twice; the last
  // two terms cover one line break for each started line of 64.
  out.reserve(2 * label.size() + 32 + base64.size() + base64.size() / 64 + 1);  // one buffer, as above
  out += "-----BEGIN ";
  out += label;
  out += "-----\n";
  // `base64` should come without line breaks, as it is cut blindly every 64 characters; substr()
  // gives a shorter last line, and empty input gives just the two boundary lines.
  for (std::size_t i = 0; i < base64.size(); i += 64) {
    out += base64.substr(i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += label;
  out += "-----\n";
  return out;
}

}  // namespace kv::platform::der
