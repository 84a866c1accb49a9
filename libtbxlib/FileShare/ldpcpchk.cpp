#include "FileShare/ldpcpchk.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileShare/ldpcrand.h"

namespace {

// A draw reduced to 0..n-1 (n > 0); draws are never negative.
inline int32_t drawMod(LDPCRand48& rng, int64_t n) { return int32_t(rng.lrand48() % n); }

void fillRandom(mod2sparse& H, LDPCRand48& rng, int32_t M, int32_t skip, int32_t N, int32_t d) {
  for (int32_t j = skip; j < N; ++j) {
    for (int32_t t = 0; t < d; ++t) {
      int32_t r;
      do {
        r = drawMod(rng, M);
      } while (H.find(r, j));
      H.insert(r, j);
    }
  }
}

int32_t fillBalanced(mod2sparse& H, LDPCRand48& rng, int32_t M, int32_t skip, int32_t N,
                     int32_t d, int32_t k) {
  const int64_t total = int64_t(d) * k;
  std::vector<int32_t> u{};
  u.resize(size_t(total));
  for (int64_t t = total - 1; t >= 0; --t) u[size_t(t)] = int32_t(t % M);
  int64_t pos = 0;
  int32_t uneven = 0;
  for (int32_t j = skip; j < N; ++j) {
    for (int32_t t = 0; t < d; ++t) {
      int64_t l = pos;
      while (l < total && H.find(u[size_t(l)], j)) ++l;
      if (l == total) {
        ++uneven;
        int32_t r;
        do {
          r = drawMod(rng, M);
        } while (H.find(r, j));
        H.insert(r, j);
      } else {
        int64_t p;
        do {
          p = pos + drawMod(rng, total - pos);
        } while (H.find(u[size_t(p)], j));
        H.insert(u[size_t(p)], j);
        u[size_t(p)] = u[size_t(pos)];
        ++pos;
      }
    }
  }
  return uneven;
}

}  // namespace

std::unique_ptr<mod2sparse> CreatePchkMatrix(int32_t M, int32_t N, make_method_enum method,
                                             int32_t d, int32_t seed, bool no4cycle,
                                             SessionType_enum type, int32_t verbosity) {
  const bool parityPart = type <= TypeTRIANGLE;
  const int32_t skip = parityPart ? M : 0;
  const int64_t k = parityPart ? int64_t(N) - M : 0;

  if (d > M) {
    std::fprintf(stderr, "Number of checks per bit (%d) is greater than total checks (%d)\n", d, M);
    return nullptr;
  }
  if (d == M && N > 1 && no4cycle) {
    std::fprintf(stderr, "Can't eliminate cycles of length four with this many checks per bit\n");
    return nullptr;
  }
  // Every draw below is reduced modulo M or k: both must be positive.
  if (k <= 0)
    throw std::invalid_argument("CreatePchkMatrix: the matrix has no data column (" +
                                std::to_string(M) + " rows, " + std::to_string(N) + " columns)");
  if (d < 0) throw std::invalid_argument("CreatePchkMatrix: negative number of checks per bit");
  if (int64_t(d) * k > INT32_MAX)
    throw std::invalid_argument("CreatePchkMatrix: too many checks (" + std::to_string(d) + " x " +
                                std::to_string(k) + ")");

  LDPCRand48 rng(seed);
  auto H = std::make_unique<mod2sparse>(M, N);

  int32_t uneven = 0;
  switch (method) {
    case MethodRandom:
      fillRandom(*H, rng, M, skip, N, d);
      break;
    case MethodBalanced:
      uneven = fillBalanced(*H, rng, M, skip, N, d, int32_t(k));
      break;
    default:
      throw std::invalid_argument("CreatePchkMatrix: unknown construction method " +
                                  std::to_string(int(method)));
  }
  if (uneven > 0 && verbosity > 0)
    std::fprintf(stderr, "Had to place %d checks in rows unevenly\n", uneven);

  // Every row must check at least two packets.
  int32_t added = 0;
  for (int32_t r = 0; r < M; ++r) {
    if (mod2sparse::isHeader(H->firstInRow(r))) {
      H->insert(r, skip + drawMod(rng, k));
      ++added;
    }
    const mod2entry* only = H->firstInRow(r);
    if (only->right == H->rowHeader(r) && k > 1) {
      const int32_t taken = only->col;
      int32_t col;
      do {
        col = skip + drawMod(rng, k);
      } while (col == taken);
      H->insert(r, col);
      ++added;
    }
  }
  if (added > 0 && verbosity > 0)
    std::fprintf(stderr, "Added %d extra bit-checks to make row counts at least two\n", added);

  // An even column degree everywhere makes the rows' sum zero; a couple of
  // extra checks break that.
  if (d % 2 == 0 && d < M && k > 1 && added <= 1) {
    int32_t a = 0;
    for (; added + a <= 1; ++a) {
      int32_t r, col;
      do {
        r = drawMod(rng, M);
        col = skip + drawMod(rng, k);
      } while (H->find(r, col));
      H->insert(r, col);
    }
    if (verbosity > 0)
      std::fprintf(stderr, "Added %d extra bit-checks to try to avoid problems from even column counts\n", a);
  }

  if (no4cycle) throw std::invalid_argument("ERROR: no4cycle mode is no longer supported!");

  if (!parityPart) return H;
  for (int32_t r = 0; r < M; ++r) {
    H->insert(r, r);
    if (type != TypeLDGM && r > 0) H->insert(r, r - 1);
    if (type == TypeTRIANGLE) {
      int32_t j = r;
      for (int32_t t = 0; t < j; ++t) {
        if (j != 0) {
          j = drawMod(rng, j);
          H->insert(r, j);
        }
      }
    }
  }
  return H;
}
