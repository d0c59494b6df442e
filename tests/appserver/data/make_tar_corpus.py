#!/usr/bin/env python3
"""Writes the hostile tar corpus of the bundle reader's tests into tar/.

    python3 tests/appserver/data/make_tar_corpus.py

The archives are committed; this script says how each was made. Most come
from Python's own tar writer (an implementation independent of ours and of
libarchive); the broken ones are patched or built byte by byte. The outcome
each archive must have is in tests/appserver/tar_corpus_test.cpp.
"""
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "tar")
MTIME = 1300000000


def member(name, data=None, kind=tarfile.REGTYPE, link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mtime = MTIME
    info.mode = mode
    info.linkname = link
    info.uname = info.gname = "build"
    if data is not None:
        info.size = len(data)
    return info, (io.BytesIO(data) if data is not None else None)


def archive(members, fmt=tarfile.USTAR_FORMAT, pax_headers=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, pax_headers=pax_headers or {}) as t:
        for info, data in members:
            t.addfile(info, data)
    return buf.getvalue()


def octal(value, width):
    return ("%0*o" % (width - 1, value)).encode() + b"\0"


def checksum(block, signed=False):
    block = bytearray(block)
    block[148:156] = b" " * 8
    total = sum((b - 256 if b > 127 else b) if signed else b for b in block)
    return ("%06o" % total).encode() + b"\0 "


def raw_header(name, typeflag=b"0", size=0, magic=b"ustar\x0000", prefix=b"", link=b"", size_field=None,
               signed=False, mode=b"0000644\0"):
    """A 512-byte header built by hand (for what no writer produces)."""
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = mode
    h[108:116] = octal(0, 8)
    h[116:124] = octal(0, 8)
    h[124:136] = size_field if size_field is not None else octal(size, 12)
    h[136:148] = octal(MTIME, 12)
    h[156:157] = typeflag
    h[157:157 + len(link)] = link
    h[257:257 + len(magic)] = magic
    h[345:345 + len(prefix)] = prefix
    h[148:156] = checksum(h, signed)
    return bytes(h)


def padded(data):
    return data + b"\0" * (-len(data) % 512)


def pax_record(key, value):
    body = (" %s=%s\n" % (key, value)).encode()
    n = len(body) + 1
    while len(str(n).encode()) + len(body) != n:
        n += 1
    return str(n).encode() + body


def pax_block(records, typeflag=b"x", name=b"./PaxHeaders/x"):
    body = b"".join(records)
    return raw_header(name, typeflag, len(body)) + padded(body)


def end():
    return b"\0" * 1024


def corpus():
    c = {}
    c["links"] = archive([
        member("app/", kind=tarfile.DIRTYPE, mode=0o755),
        member("app/a.php", b"<?php // a"),
        member("app/link", kind=tarfile.SYMTYPE, link="/etc"),
        member("app/up", kind=tarfile.SYMTYPE, link="../.."),
        member("app/link/through.php", b"written into a real folder app/link"),
        member("app/hard", kind=tarfile.LNKTYPE, link="app/a.php"),
        member("app/hard_abs", kind=tarfile.LNKTYPE, link="/etc/passwd"),
    ])
    c["dotdot"] = archive([
        member("../evil.php", b"evil"),
        member("app/../../evil.php", b"evil"),
        member("app/..", kind=tarfile.DIRTYPE),
        member("../up/", kind=tarfile.DIRTYPE),
        member("app/ok.php", b"ok"),
        member("./app/./sub//x.php", b"x"),
    ])
    c["absolute"] = archive([
        member("/tmp/kv-evil.php", b"evil"),
        member("/tmp/kv-evil-dir/", kind=tarfile.DIRTYPE),
        member("\\evil.php", b"evil"),
        member("C:/evil.php", b"evil"),
        member("app/file.php:stream", b"evil"),
        member("app/fine.php", b"fine"),
    ])
    c["devices"] = archive([
        member("app/null", kind=tarfile.CHRTYPE),
        member("app/disk", kind=tarfile.BLKTYPE),
        member("app/fifo", kind=tarfile.FIFOTYPE),
        member("app/contiguous.php", b"type 7", kind=tarfile.CONTTYPE),
        member("app/after.php", b"after"),
    ])
    deep = "app/" + "/".join("long-folder-name-%02d" % i for i in range(8)) + "/deep-file-name.php"
    c["gnu_long_names"] = archive([
        member(deep, b"deep"),
        member("app/" + "d" * 120 + "/", kind=tarfile.DIRTYPE),
        member("app/long_link", kind=tarfile.SYMTYPE, link="/" + "x" * 150),
        member("app/" + "e" * 150 + ".php", b"long name, then a long link name"),
    ], fmt=tarfile.GNU_FORMAT)
    c["pax_long_names"] = archive([
        member(deep, b"deep"),
        member("app/caf\u00e9-" + "f" * 120 + ".php", b"utf-8 name"),
        member("app/" + "g" * 150 + "/", kind=tarfile.DIRTYPE),
    ], fmt=tarfile.PAX_FORMAT)
    c["ustar_prefix"] = archive([
        member("app/" + "p" * 120 + "/short.php", b"prefix and name"),
    ])
    # pax records in front of an entry: a long name and pax records both
    # naming it, the first wins; a global header is ignored; "size" replaces
    # the header's size; a "linkpath" means nothing to a file; a path with
    # ".." is refused.
    size_override = pax_block([pax_record("size", "11")]) + \
        raw_header(b"app/sized.php", size=0) + padded(b"eleven byte")
    global_ignored = pax_block([pax_record("path", "app/global.php")], typeflag=b"g", name=b"pax_global_header") + \
        raw_header(b"app/own.php", size=3) + padded(b"own")
    linked = pax_block([pax_record("linkpath", "/etc/passwd")]) + raw_header(b"app/linked.php", size=0)
    unsafe = pax_block([pax_record("path", "app/../../escape.php")]) + \
        raw_header(b"app/harmless.php", size=4) + padded(b"nope")
    long_then_pax = raw_header(b"././@LongLink", b"L", 16, magic=b"ustar  \0") + padded(b"app/longname.php") + \
        pax_block([pax_record("path", "app/paxname.php")]) + raw_header(b"app/plain.php", size=2) + padded(b"ln")
    c["pax_overrides"] = size_override + global_ignored + linked + unsafe + long_then_pax + end()
    # A folder header with a size: no data follows a folder, whatever its size says.
    c["folder_with_size"] = raw_header(b"app/", b"5", size=1024) + raw_header(b"app/x.php", size=1) + \
        padded(b"x") + end()
    # A "file" whose name ends in '/' is a folder.
    c["slash_file_is_folder"] = raw_header(b"app/dir/", b"0") + raw_header(b"app/dir/x.php", size=1) + \
        padded(b"x") + end()
    # Old-style (v7) headers: no magic, no prefix.
    c["v7"] = raw_header(b"app/v7.php", size=2, magic=b"") + padded(b"v7") + \
        raw_header(b"app/v7dir/", b"5", magic=b"") + end()
    # Checksums made with signed bytes, as some old writers did.
    c["signed_checksum"] = raw_header("app/\u00e9t\u00e9.php".encode(), size=3, signed=True) + padded(b"old") + end()
    # A size in base-256.
    c["base256_size"] = raw_header(b"app/b256.php", size_field=b"\x80" + (5).to_bytes(11, "big")) + \
        padded(b"b-256") + end()
    # Garbage after the end-of-archive blocks is never read; a missing end is fine.
    ok = archive([member("app/a.php", b"a")])
    c["garbage_after_end"] = ok + b"\x5a" * 3000
    c["no_end_marker"] = ok[:ok.index(b"\0" * 1024, 1024)]
    c["zero_blocks_only"] = end()
    c["empty"] = b""
    # Broken archives: what came before the break stays written.
    two = archive([member("app/first.php", b"1"), member("app/second.php", b"2" * 5000)])
    c["truncated_header"] = two[:1024 + 200]
    c["truncated_data"] = two[:512 * 3 + 100]
    c["truncated_padding"] = two[:512 * 2 + 512 + 5000]
    bad = bytearray(two)
    bad[1024 + 10] ^= 0x01  # inside the second header's name
    c["bad_checksum"] = bytes(bad)
    c["bad_first_checksum"] = bytes(bytearray([two[0] ^ 0x01]) + two[1:])
    c["not_a_tar"] = b"\x5a" * 2048
    c["huge_octal_size"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        raw_header(b"app/huge.php", size_field=b"77777777777\0") + padded(b"not 8 GiB") + end()
    c["huge_base256_size"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        raw_header(b"app/huge.php", size_field=b"\x80" + b"\x40" + b"\0" * 10) + padded(b"not 2^78") + end()
    c["huge_pax_size"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        pax_block([pax_record("size", "9223372036854775000")]) + raw_header(b"app/huge.php") + padded(b"x") + end()
    c["negative_size"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        raw_header(b"app/neg.php", size_field=b"\xff" * 12) + end()
    c["malformed_pax"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        pax_block([b"99 path=app/x.php\n"]) + raw_header(b"app/b.php", size=1) + padded(b"b") + end()
    c["oversized_pax"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        raw_header(b"./PaxHeaders/big", b"x", 2 * 1024 * 1024) + end()
    # Two pax record sets (or two long names) for one entry: refused.
    c["two_pax_headers"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        pax_block([pax_record("path", "app/first.php")]) + pax_block([pax_record("path", "app/second.php")]) + \
        raw_header(b"app/header.php", size=5) + padded(b"first") + end()
    c["pax_without_entry"] = raw_header(b"app/a.php", size=1) + padded(b"a") + \
        pax_block([pax_record("path", "app/lost.php")]) + end()
    return c


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in sorted(corpus().items()):
        with open(os.path.join(OUT, name + ".tar"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
