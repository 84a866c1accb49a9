// The LDGM codec: the matrix every node must build identically, and erasure
// decoding against an independent peeling of the same matrix.
#include "FileShare/ldpcsession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "FileShare/ldpcrand.h"
#include "sha1id.h"

namespace {

std::vector<std::vector<int>> matrixRows(const mod2sparse& Hc) {
  auto& H = const_cast<mod2sparse&>(Hc);
  std::vector<std::vector<int>> rows(size_t(H.rows()));
  for (int r = 0; r < H.rows(); ++r)
    for (mod2entry* e = H.firstInRow(r); !mod2sparse::isHeader(e); e = e->right)
      rows[size_t(r)].push_back(e->col);
  return rows;
}

std::vector<std::vector<int>> sessionRows(int k, int M, int d, SessionType_enum type = TypeSTAIRS) {
  LDPCFecSession s;
  EXPECT_EQ(0, s.InitSession(k, M, 4, LDPCFecSession::FLAG_CODER, d, 2004, type));
  return matrixRows(*s.matrix());
}

TEST(LDPCRand48, DrawsEqualTheCLibraryWithoutTouchingItsState) {
  ::srand48(77);
  const long firstOfLibrary = ::lrand48();

  for (long seed : {2004L, 0L, 1L, -1L, 0x7FFFFFFFL, 123456789L}) {
    LDPCRand48 ours(seed);
    std::vector<long> mine;
    for (int i = 0; i < 2000; ++i) mine.push_back(ours.lrand48());
    ::srand48(seed);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(::lrand48(), mine[size_t(i)]) << "seed " << seed << " draw " << i;
    ::srand48(77);
    (void)::lrand48();
  }
  // Our draws in between leave the library's sequence where it was.
  ::srand48(77);
  (void)::lrand48();
  const long second = ::lrand48();
  ::srand48(77);
  EXPECT_EQ(firstOfLibrary, ::lrand48());
  LDPCRand48 between(2004);
  for (int i = 0; i < 100; ++i) between.lrand48();
  EXPECT_EQ(second, ::lrand48());

  // Never seeded: X starts at 0 with the same multiplier and addend.
  unsigned short zero[3] = {0, 0, 0};
  ::seed48(zero);
  LDPCRand48 unseeded;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(::lrand48(), unseeded.lrand48());

  // Two states interleaved draw exactly what each draws alone.
  LDPCRand48 a(2004), b(2004), alone(2004);
  for (int i = 0; i < 50; ++i) {
    const long x = a.lrand48();
    EXPECT_EQ(x, b.lrand48());
    EXPECT_EQ(x, alone.lrand48());
  }
  LDPCRand48 first(2004);
  EXPECT_EQ(555456528, first.lrand48());
  EXPECT_EQ(1608878266, first.lrand48());
}

TEST(CreatePchkMatrix, GoldenMatricesOfTheStaircase) {
  EXPECT_EQ(sessionRows(10, 5, 3), (std::vector<std::vector<int>>{{0, 5, 6, 7, 9, 11, 12, 14},
                                                                   {0, 1, 6, 7, 10, 13, 14},
                                                                   {1, 2, 5, 6, 8, 9, 10, 11},
                                                                   {2, 3, 5, 8, 10, 12, 13, 14},
                                                                   {3, 4, 7, 8, 9, 11, 12, 13}}));
  EXPECT_EQ(sessionRows(3, 2, 2), (std::vector<std::vector<int>>{{0, 2, 3, 4}, {0, 1, 2, 3, 4}}));
  EXPECT_EQ(sessionRows(1, 1, 1), (std::vector<std::vector<int>>{{0, 1}}));
}

TEST(CreatePchkMatrix, BalancedColumnsAndStaircaseShapeAtScale) {
  const int k = 5000, M = 2500, d = 3;
  auto H = CreatePchkMatrix(M, k + M, MethodBalanced, d, 2004, false, TypeSTAIRS, 0);
  ASSERT_TRUE(H);
  for (int j = M; j < k + M; ++j) ASSERT_EQ(d, H->colCount(j)) << "column " << j;
  for (int j = 0; j < M; ++j) {
    ASSERT_EQ(j == M - 1 ? 1 : 2, H->colCount(j));
    ASSERT_TRUE(H->find(j, j));
    if (j + 1 < M) {
      ASSERT_TRUE(H->find(j + 1, j));
    }
  }
  // Rows sorted by column and every row checks at least two packets.
  for (const auto& row : matrixRows(*H)) {
    ASSERT_GE(row.size(), 2u);
    ASSERT_TRUE(std::is_sorted(row.begin(), row.end()));
  }
  // The same arguments build the same matrix again.
  auto again = CreatePchkMatrix(M, k + M, MethodBalanced, d, 2004, false, TypeSTAIRS, 0);
  EXPECT_EQ(matrixRows(*H), matrixRows(*again));
}

TEST(CreatePchkMatrix, OtherTypesAndTheRandomMethodKeepTheirShape) {
  auto ldgm = CreatePchkMatrix(4, 12, MethodRandom, 3, 7, false, TypeLDGM, 0);
  ASSERT_TRUE(ldgm);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(1, ldgm->colCount(j));
  for (int j = 4; j < 12; ++j) EXPECT_EQ(3, ldgm->colCount(j));
  auto tri = CreatePchkMatrix(6, 10, MethodBalanced, 2, 7, false, TypeTRIANGLE, 0);
  ASSERT_TRUE(tri);
  for (int r = 0; r < 6; ++r) {
    EXPECT_TRUE(tri->find(r, r));
    for (mod2entry* e = tri->firstInRow(r); !mod2sparse::isHeader(e); e = e->right)
      if (e->col < 6) {
        EXPECT_LE(e->col, r);  // nothing above the diagonal
      }
  }
}

// The text of what fn throws as E; empty when it throws nothing.
template <class E, class Fn>
std::string thrownText(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST(CreatePchkMatrix, WhatOnceStoppedTheProcessThrowsWithTheSameText) {
  EXPECT_EQ("mod2sparse_allocate: Invalid number of rows (0) or columns (5)\nBoth values must be > 0.",
            thrownText<std::invalid_argument>([] { CreatePchkMatrix(0, 5, MethodBalanced, 0, 2004, false, TypeSTAIRS, 0); }));
  EXPECT_EQ("ERROR: no4cycle mode is no longer supported!",
            thrownText<std::invalid_argument>([] { CreatePchkMatrix(2, 5, MethodBalanced, 1, 2004, true, TypeSTAIRS, 0); }));
  mod2sparse m(2, 3);
  EXPECT_EQ("mod2sparse_insert: row or column index out of bounds",
            thrownText<std::out_of_range>([&] { m.insert(0, 3); }));
  EXPECT_EQ("mod2sparse_find: row or column index out of bounds",
            thrownText<std::out_of_range>([&] { m.find(-1, 0); }));
  EXPECT_EQ("mod2sparse_delete: Trying to delete a header entry (row=-1, col=-1)",
            thrownText<std::logic_error>([&] { m.remove(m.colHeader(1)); }));
}

TEST(CreatePchkMatrix, DimensionsThatCannotMakeAMatrixAreRefused) {
  EXPECT_EQ(nullptr, CreatePchkMatrix(2, 5, MethodBalanced, 3, 2004, false, TypeSTAIRS, 0));
  EXPECT_THROW(CreatePchkMatrix(0, 5, MethodBalanced, 0, 2004, false, TypeSTAIRS, 0), std::invalid_argument);
  EXPECT_THROW(CreatePchkMatrix(2, 2, MethodBalanced, 1, 2004, false, TypeSTAIRS, 0), std::invalid_argument);
  EXPECT_THROW(CreatePchkMatrix(2, 5, MethodBalanced, -1, 2004, false, TypeSTAIRS, 0), std::invalid_argument);
  EXPECT_THROW(CreatePchkMatrix(2, 5, make_method_enum(7), 1, 2004, false, TypeSTAIRS, 0), std::invalid_argument);
  EXPECT_THROW(CreatePchkMatrix(2, 5, MethodBalanced, 1, 2004, true, TypeSTAIRS, 0), std::invalid_argument);
  EXPECT_THROW(CreatePchkMatrix(2, 5, MethodBalanced, 1, 2004, false, SessionType_enum(3), 0),
               std::invalid_argument);

  mod2sparse m(2, 3);
  EXPECT_THROW(m.insert(2, 0), std::out_of_range);
  EXPECT_THROW(m.find(0, -1), std::out_of_range);
  EXPECT_THROW(m.remove(nullptr), std::logic_error);
  EXPECT_THROW(m.remove(m.rowHeader(0)), std::logic_error);
  EXPECT_THROW(mod2sparse(0, 3), std::invalid_argument);
}

TEST(LDPCFecSession, InitRefusesBadSizesAndDegrees) {
  LDPCFecSession s;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, s.InitSession(10, 5, 6, LDPCFecSession::FLAG_DECODER, 3, 2004, TypeSTAIRS));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Packet size (6 bytes) IS NOT multiple of 4"), std::string::npos);
  EXPECT_EQ(err.find("CreatePchkMatrix"), std::string::npos) << "refused before any matrix is built";
  EXPECT_EQ(nullptr, s.matrix());
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, s.InitSession(10, 5, 8, LDPCFecSession::FLAG_DECODER, 6, 2004, TypeSTAIRS));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Number of checks per bit (6) is greater than total checks (5)"), std::string::npos);
  EXPECT_NE(err.find("call to CreatePchkMatrix failed!"), std::string::npos);
  EXPECT_FALSE(s.isInitialized());
  EXPECT_THROW(s.InitSession(0, 1, 8, LDPCFecSession::FLAG_DECODER, 1, 2004, TypeSTAIRS), std::invalid_argument);
  EXPECT_THROW(s.InitSession(4, 0, 8, LDPCFecSession::FLAG_DECODER, 0, 2004, TypeSTAIRS), std::invalid_argument);
  EXPECT_THROW(s.InitSession(4, 2, 0, LDPCFecSession::FLAG_DECODER, 1, 2004, TypeSTAIRS), std::invalid_argument);
  EXPECT_FALSE(s.isInitialized());

  void* none[1] = {nullptr};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(s.IsDecodingComplete(none));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("LDPC Session is NOT initialized!"), std::string::npos);
}

// Encodes k random data packets; `fec[j]` is FEC packet j.
struct Encoded {
  int k, M, size;
  std::vector<std::vector<uint8_t>> data, fec;
};

Encoded encode(int k, int M, int d, int size, unsigned seed, SessionType_enum type = TypeSTAIRS) {
  Encoded e{k, M, size, {}, {}};
  std::mt19937 rng(seed);
  e.data.assign(size_t(k), std::vector<uint8_t>(size_t(size)));
  for (auto& p : e.data)
    for (auto& b : p) b = uint8_t(rng());
  e.fec.assign(size_t(M), std::vector<uint8_t>(size_t(size)));
  LDPCFecSession s;
  EXPECT_EQ(0, s.InitSession(k, M, size, LDPCFecSession::FLAG_CODER, d, 2004, type));
  std::vector<void*> table(size_t(k + M), nullptr);
  for (int i = 0; i < k; ++i) table[size_t(i)] = e.data[size_t(i)].data();
  for (int j = 0; j < M; ++j) {
    EXPECT_EQ(0, s.BuildFecPacket(table.data(), j, e.fec[size_t(j)].data(), nullptr));
    table[size_t(k + j)] = e.fec[size_t(j)].data();
  }
  return e;
}

const uint8_t* packetOf(const Encoded& e, int i) {
  return i < e.k ? e.data[size_t(i)].data() : e.fec[size_t(i - e.k)].data();
}

TEST(LDPCFecSession, SmallestCodesRebuildWhatTheyMust) {
  // k = 1: the FEC packet is the data packet, and alone rebuilds it.
  Encoded one = encode(1, 1, 1, 16, 1);
  EXPECT_EQ(one.data[0], one.fec[0]);
  {
    LDPCFecSession s;
    ASSERT_EQ(0, s.InitSession(1, 1, 16, LDPCFecSession::FLAG_DECODER, 1, 2004, TypeSTAIRS));
    void* table[1] = {nullptr};
    EXPECT_FALSE(s.IsDecodingComplete(table));
    ASSERT_EQ(0, s.DecodeFecStep(table, one.fec[0].data(), 1, true, nullptr));
    ASSERT_TRUE(s.IsDecodingComplete(table));
    EXPECT_EQ(0, std::memcmp(table[0], one.data[0].data(), 16));
  }
  // k = 2, M = 1: the XOR of both; one data packet and the FEC packet give the other.
  Encoded two = encode(2, 1, 1, 32, 2);
  for (int b = 0; b < 32; ++b) EXPECT_EQ(two.fec[0][size_t(b)], two.data[0][size_t(b)] ^ two.data[1][size_t(b)]);
  std::vector<uint8_t> dest(64);
  struct Ctx {
    std::vector<uint8_t>* dest;
    int calls = 0;
  } ctx{&dest};
  LDPCFecSession s;
  ASSERT_EQ(0, s.InitSession(2, 1, 32, LDPCFecSession::FLAG_DECODER, 1, 2004, TypeSTAIRS));
  s.SetCallbackFunctions([](int32_t size, int32_t i, void* c) -> void* {
    auto* x = static_cast<Ctx*>(c);
    ++x->calls;
    return x->dest->data() + size * i;
  });
  void* table[2] = {nullptr, nullptr};
  ASSERT_EQ(0, s.DecodeFecStep(table, two.fec[0].data(), 2, true, &ctx));
  EXPECT_FALSE(s.IsDecodingComplete(table));
  ASSERT_EQ(0, s.DecodeFecStep(table, two.data[1].data(), 1, true, &ctx));
  ASSERT_TRUE(s.IsDecodingComplete(table));
  EXPECT_EQ(table[0], dest.data());
  EXPECT_TRUE(std::equal(two.data[0].begin(), two.data[0].end(), dest.begin()));
  EXPECT_TRUE(std::equal(two.data[1].begin(), two.data[1].end(), dest.begin() + 32));
}

TEST(LDPCFecSession, DuplicatesAndBadIndexesChangeNothing) {
  Encoded e = encode(10, 5, 3, 8, 3);
  LDPCFecSession s;
  ASSERT_EQ(0, s.InitSession(10, 5, 8, LDPCFecSession::FLAG_DECODER, 3, 2004, TypeSTAIRS));
  std::vector<void*> table(10, nullptr);
  ASSERT_EQ(0, s.DecodeFecStep(table.data(), packetOf(e, 3), 3, true, nullptr));
  void* stored = table[3];
  EXPECT_TRUE(s.PacketAlreadyKnown(table.data(), 3));
  EXPECT_FALSE(s.PacketAlreadyKnown(table.data(), 4));
  std::vector<uint8_t> junk(8, 0xAA);
  ASSERT_EQ(0, s.DecodeFecStep(table.data(), junk.data(), 3, true, nullptr));
  EXPECT_EQ(stored, table[3]);
  EXPECT_EQ(0, std::memcmp(table[3], packetOf(e, 3), 8));

  for (int bad : {-1, 15, 1 << 30}) {
    EXPECT_THROW(s.DecodeFecStep(table.data(), junk.data(), bad, true, nullptr), std::out_of_range);
    EXPECT_THROW(s.PacketAlreadyKnown(table.data(), bad), std::out_of_range);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i == 3, table[size_t(i)] != nullptr);

  LDPCFecSession empty;
  EXPECT_THROW(empty.DecodeFecStep(table.data(), junk.data(), 0, true, nullptr), std::logic_error);
}

TEST(LDPCFecSession, AFecPacketNeedsItsPredecessor) {
  Encoded e = encode(10, 5, 3, 8, 4);
  LDPCFecSession s;
  ASSERT_EQ(0, s.InitSession(10, 5, 8, LDPCFecSession::FLAG_CODER, 3, 2004, TypeSTAIRS));
  std::vector<void*> table(15, nullptr);
  for (int i = 0; i < 10; ++i) table[size_t(i)] = e.data[size_t(i)].data();
  std::vector<uint8_t> out(8);
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, s.BuildFecPacket(table.data(), 2, out.data(), nullptr));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("packet 11 is not allocated!"), std::string::npos);
  EXPECT_EQ(0, s.BuildFecPacket(table.data(), 0, out.data(), nullptr));
  EXPECT_EQ(e.fec[0], out);
  EXPECT_THROW(s.BuildFecPacket(table.data(), 5, out.data(), nullptr), std::out_of_range);
}

// Peeling over the full rows, written independently of the session: the
// packets any decoder must know once `received` are in.
std::vector<bool> peel(const std::vector<std::vector<int>>& rows, int k, int M, const std::vector<int>& received) {
  std::vector<bool> known(size_t(k + M), false);
  auto pkt = [&](int col) { return col < M ? col + k : col - M; };
  for (int i : received) known[size_t(i)] = true;
  for (bool progress = true; progress;) {
    progress = false;
    for (const auto& row : rows) {
      int unknown = -1, count = 0;
      for (int col : row)
        if (!known[size_t(pkt(col))]) {
          ++count;
          unknown = pkt(col);
        }
      if (count == 1) {
        known[size_t(unknown)] = true;
        progress = true;
      }
    }
  }
  return known;
}

TEST(LDPCFecSession, RandomErasuresDecodeExactlyWhatPeelingAllows) {
  const int size = 64;
  for (int k : {1, 2, 10, 100, 1000}) {
    const int M = std::max(1, (k * 50 + 50) / 100);
    const int d = M > 2 ? 3 : M;
    Encoded e = encode(k, M, d, size, unsigned(k));
    const auto rows = sessionRows(k, M, d);
    double neededSum = 0;
    const int seeds = 30;
    for (int seed = 0; seed < seeds; ++seed) {
      std::vector<int> order(size_t(k + M));
      std::iota(order.begin(), order.end(), 0);
      std::mt19937 rng(unsigned(seed * 7919 + k));
      std::shuffle(order.begin(), order.end(), rng);

      // Part one: packets in random order until the decoder is done.
      LDPCFecSession s;
      ASSERT_EQ(0, s.InitSession(k, M, size, LDPCFecSession::FLAG_DECODER, d, 2004, TypeSTAIRS));
      std::vector<void*> table(size_t(k), nullptr);
      size_t used = 0;
      while (!s.IsDecodingComplete(table.data())) {
        ASSERT_LT(used, order.size()) << "all packets in and not complete, k=" << k;
        ASSERT_EQ(0, s.DecodeFecStep(table.data(), packetOf(e, order[used]), order[used], true, nullptr));
        ++used;
      }
      for (int i = 0; i < k; ++i)
        ASSERT_EQ(0, std::memcmp(table[size_t(i)], e.data[size_t(i)].data(), size)) << "k=" << k << " packet " << i;
      neededSum += double(used) / k;
      // The decoder finished exactly when peeling first allows it.
      if (used > 1) {
        std::vector<int> before(order.begin(), order.begin() + long(used - 1));
        auto known = peel(rows, k, M, before);
        EXPECT_FALSE(std::all_of(known.begin(), known.begin() + k, [](bool b) { return b; }))
            << "decoder finished late, k=" << k << " seed " << seed;
      }

      // Part two: a fixed loss pattern (about 20 %), complete exactly when the
      // peeling oracle says the received packets suffice.
      std::vector<int> received;
      for (int i = 0; i < k + M; ++i)
        if (rng() % 5 != 0) received.push_back(i);
      LDPCFecSession s2;
      ASSERT_EQ(0, s2.InitSession(k, M, size, LDPCFecSession::FLAG_DECODER, d, 2004, TypeSTAIRS));
      std::vector<void*> t2(size_t(k), nullptr);
      for (int i : received) ASSERT_EQ(0, s2.DecodeFecStep(t2.data(), packetOf(e, i), i, true, nullptr));
      auto known = peel(rows, k, M, received);
      for (int i = 0; i < k; ++i) {
        ASSERT_EQ(bool(known[size_t(i)]), t2[size_t(i)] != nullptr) << "k=" << k << " packet " << i;
        if (t2[size_t(i)]) {
          ASSERT_EQ(0, std::memcmp(t2[size_t(i)], e.data[size_t(i)].data(), size));
        }
      }
      const bool all = std::all_of(known.begin(), known.begin() + k, [](bool b) { return b; });
      EXPECT_EQ(all, s2.IsDecodingComplete(t2.data()));
    }
    const double inefficiency = neededSum / seeds;
    std::printf("k=%d: decoding inefficiency %.4f (packets needed / k, mean of %d orders)\n", k, inefficiency, seeds);
    RecordProperty("inefficiency_k" + std::to_string(k), std::to_string(inefficiency));
    if (k >= 1000) {
      EXPECT_LT(inefficiency, 1.12);
    }
  }
}

// The codec's other shapes: plain LDGM, and the triangle both with more FEC
// than data packets and with fewer (where every row sums from its first
// packet and nothing is caught up).
TEST(LDPCFecSession, OtherTypesDecodeWhatPeelingAllows) {
  struct Shape {
    SessionType_enum type;
    int k, M, d;
  };
  for (const Shape& sh : {Shape{TypeLDGM, 60, 40, 3}, Shape{TypeTRIANGLE, 60, 30, 3}, Shape{TypeTRIANGLE, 40, 60, 3}}) {
    Encoded e = encode(sh.k, sh.M, sh.d, 32, 5, sh.type);
    const auto rows = sessionRows(sh.k, sh.M, sh.d, sh.type);
    for (unsigned seed = 0; seed < 10; ++seed) {
      std::mt19937 rng(seed);
      std::vector<int> received;
      for (int i = 0; i < sh.k + sh.M; ++i)
        if (rng() % 4 != 0) received.push_back(i);
      std::shuffle(received.begin(), received.end(), rng);
      LDPCFecSession s;
      ASSERT_EQ(0, s.InitSession(sh.k, sh.M, 32, LDPCFecSession::FLAG_DECODER, sh.d, 2004, sh.type));
      std::vector<void*> table(size_t(sh.k), nullptr);
      for (int i : received) ASSERT_EQ(0, s.DecodeFecStep(table.data(), packetOf(e, i), i, true, nullptr));
      const auto known = peel(rows, sh.k, sh.M, received);
      for (int i = 0; i < sh.k; ++i) {
        ASSERT_EQ(bool(known[size_t(i)]), table[size_t(i)] != nullptr) << "type " << sh.type << " packet " << i;
        if (table[size_t(i)]) {
          ASSERT_EQ(0, std::memcmp(table[size_t(i)], e.data[size_t(i)].data(), 32));
        }
      }
    }
  }
}

}  // namespace

// FEC packets travel between nodes and sit in block files: for a fixed input
// every shape must keep producing exactly these bytes. A packet size that is
// no multiple of the XOR's vector width takes the kernel's tail too.
TEST(LDPCFecSession, EncoderOutputIsPinned) {
  struct Pinned {
    SessionType_enum type;
    int k, M, d, size;
    const char* sha1;
  };
  for (const Pinned& p : {Pinned{TypeSTAIRS, 100, 50, 3, 1028, "67198F53835F68190FD48C176547B70882774692"},
                          Pinned{TypeSTAIRS, 7, 4, 3, 4100, "DEEA76D1D3FFC7439427A544935436EC35192E8D"},
                          Pinned{TypeLDGM, 60, 40, 3, 36, "C560DB83D9AA83592DAEFA10736209AC8759159E"},
                          Pinned{TypeTRIANGLE, 40, 60, 3, 132, "E2AE153D0503FD1E5747E6575D803AA9745680D9"}}) {
    const Encoded e = encode(p.k, p.M, p.d, p.size, 45, p.type);
    std::vector<uint8_t> all;
    for (const auto& f : e.fec) all.insert(all.end(), f.begin(), f.end());
    EXPECT_EQ(p.sha1, tbxSha1Id(all.data(), all.size()).toString()) << "type " << p.type << " k=" << p.k;
  }
}

// A decoding session initialised again while it holds buffers gives them all
// back before taking buffers of the new size.
TEST(LDPCFecSession, InitAgainMidwayDecodesTheNewCode) {
  const Encoded small = encode(10, 5, 3, 64, 6), large = encode(20, 10, 3, 4096, 7);
  LDPCFecSession s;
  ASSERT_EQ(0, s.InitSession(10, 5, 64, LDPCFecSession::FLAG_DECODER, 3, 2004, TypeSTAIRS));
  std::vector<void*> t1(10, nullptr);
  for (int i = 12; i >= 4; --i) ASSERT_EQ(0, s.DecodeFecStep(t1.data(), packetOf(small, i), i, true, nullptr));
  ASSERT_GT(s.heldBufferBytes(), 0u);

  ASSERT_EQ(0, s.InitSession(20, 10, 4096, LDPCFecSession::FLAG_DECODER, 3, 2004, TypeSTAIRS));
  std::vector<void*> t2(20, nullptr);
  for (int i = 29; i >= 0 && !s.IsDecodingComplete(t2.data()); --i)
    if (i % 7 != 3) {
      ASSERT_EQ(0, s.DecodeFecStep(t2.data(), packetOf(large, i), i, true, nullptr));
    }
  ASSERT_TRUE(s.IsDecodingComplete(t2.data()));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, std::memcmp(t2[size_t(i)], large.data[size_t(i)].data(), 4096)) << i;
}
