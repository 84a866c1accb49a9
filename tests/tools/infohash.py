#!/usr/bin/env python3
"""Prints the SHA-1 of the bencoded "info" value of a torrent file, as the
bytes stand in the file (nothing re-encoded)."""
import hashlib
import sys


def skip(data, i):
    """The offset just past the bencoded value that starts at i."""
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = skip(data, i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])


def info_span(data):
    if data[:1] != b"d":
        raise ValueError("not a dictionary")
    i = 1
    while data[i:i + 1] != b"e":
        key_end = skip(data, i)
        key = data[data.index(b":", i) + 1:key_end]
        value_end = skip(data, key_end)
        if key == b"info":
            return key_end, value_end
        i = value_end
    raise ValueError("no info")


with open(sys.argv[1], "rb") as f:
    raw = f.read()
start, end = info_span(raw)
print(hashlib.sha1(raw[start:end]).hexdigest())
