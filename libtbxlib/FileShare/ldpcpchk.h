// Construction of the parity-check matrix of an LDGM code.
//
// The matrix is a wire contract: a FEC packet built on one node is decoded on
// another, so for given arguments every node must build the same matrix,
// entry for entry. Each construction seeds its own generator.
#pragma once

#include <cstdint>
#include <memory>

#include "FileShare/mod2sparse.h"

// How the parity part of the matrix is shaped.
enum SessionType_enum : int32_t {
  TypeLDGM = 0,          // identity
  TypeSTAIRS = 1,        // staircase: FEC packet j also covers FEC packet j - 1
  TypeTRIANGLE = 2,      // lower triangle
};

// How data columns receive their rows.
enum make_method_enum : int32_t {
  MethodRandom = 0,    // each column draws its rows at random
  MethodBalanced = 1,  // rows are balanced across columns (the one sessions use)
};

// Builds the rows x cols parity-check matrix: columns 0..rows-1 are the FEC
// packets', the rest the data packets', each data column given d rows.
// Null, with a message on standard error, when d exceeds rows (or equals it
// with no4cycle). Throws std::invalid_argument for dimensions that cannot make
// a matrix (no row, no data column, negative d, a product beyond 32 bits), an
// unknown method, and no4cycle (no longer supported).
std::unique_ptr<mod2sparse> CreatePchkMatrix(int32_t rows, int32_t cols, make_method_enum method,
                                             int32_t d, int32_t seed, bool no4cycle,
                                             SessionType_enum type, int32_t verbosity);
