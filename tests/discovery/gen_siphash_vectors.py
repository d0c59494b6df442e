#!/usr/bin/env python3
"""Reference values for siphash_test.cpp, from an independent SipHash model.

The model is checked against the SipHash paper's SipHash-2-4 vectors before
anything is printed; the SipHash-1-3 values then differ only in round counts.
Run: python3 tests/discovery/gen_siphash_vectors.py
"""

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash(data, k0=0, k1=0, c=1, d=3):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)

    blocks = [data[i:i + 8] for i in range(0, len(data) - len(data) % 8, 8)]
    tail = data[len(data) - len(data) % 8:]
    words = [int.from_bytes(b, "little") for b in blocks]
    words.append(int.from_bytes(tail, "little") | ((len(data) & 0xFF) << 56))
    for m in words:
        v[3] ^= m
        for _ in range(c):
            sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


KEY = bytes(range(16))
K0, K1 = int.from_bytes(KEY[:8], "little"), int.from_bytes(KEY[8:], "little")

# The paper's SipHash-2-4 vectors (key 00..0f, message 00..len-1).
assert siphash(b"", K0, K1, 2, 4) == 0x726FDB47DD0E0E31
assert siphash(bytes(range(15)), K0, K1, 2, 4) == 0xA129CA6149BE45E5

print("// SipHash-1-3, key 00..0f, message 00..len-1")
for n in (0, 1, 7, 8, 9, 15, 16, 63):
    print(f"{{{n}, 0x{siphash(bytes(range(n)), K0, K1):016x}ull}},")
print("// SipHash-1-3, zero key")
for text in (b"", b"siphash"):
    print(f"{{{text!r}, 0x{siphash(text):016x}ull}},")
print("// identifiers: zero key over the name's UTF-8 bytes and 0xFF")
for name in ("kestavion", "POS-01", 'Kasse "1" \\ front', "Café", ""):
    print(f"{{{name!r}, \"{siphash(name.encode() + bytes([0xFF])):016x}\"}},")
