// XOR of whole packets with wide words: the one hot loop of the FEC codec.
#pragma once

#include <cstddef>
#include <cstdint>

// dst ^= src over n bytes. The buffers may have any alignment (block-file
// mappings put packets 4 bytes past a page start) but must not overlap.
void tbxXorInto(void* dst, const void* src, size_t n);

// dst = srcs[0] ^ srcs[1] ^ ... ^ srcs[count - 1] over n bytes (zeros when
// count is 0), in one pass: dst is built slice by slice in cache, so each
// source is read once and dst written once.
void tbxXorMany(void* dst, const void* const* srcs, size_t count, size_t n);
