// bzip2 from one buffer into another, as BZ2_bzBuffToBuffCompress and
// BZ2_bzBuffToBuffDecompress do, but with bzip2's work arrays kept from call
// to call: at every call bzip2 asks for some megabytes (the more, the larger
// the block size), and fresh memory is a page fault per page.
#pragma once

#include <cstddef>
#include <cstdint>

// Compresses `size` bytes at block size `level` (1 to 9) with verbosity 0 and
// work factor 30 into `out`, room for `*outLen` bytes; `*outLen` becomes the
// compressed size. Answers BZ_OK, BZ_OUTBUFF_FULL or another bzip2 error.
int tbxBzCompress(const uint8_t* body, size_t size, int level, uint8_t* out, unsigned int* outLen);

// Decompresses a whole bzip2 stream into `out`, room for `*outLen` bytes;
// `*outLen` becomes the plain size. Answers BZ_OK, BZ_OUTBUFF_FULL,
// BZ_UNEXPECTED_EOF (the stream ends early) or another bzip2 error.
int tbxBzDecompress(const uint8_t* packed, size_t size, uint8_t* out, unsigned int* outLen);
