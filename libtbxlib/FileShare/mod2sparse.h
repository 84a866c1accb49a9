// A sparse matrix over GF(2): the parity-check matrix of the FEC codec.
//
// Each row and each column is a circular doubly linked list through its
// header; a row is kept in increasing column order and a column in increasing
// row order, so iteration depends only on which entries exist (the decoder's
// behaviour, and thus which packets it rebuilds when, must not depend on the
// order of insertion). Entries come ten at a time from blocks the matrix owns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

struct mod2entry {
  int32_t row = -1;  // -1 in a header
  int32_t col = -1;
  mod2entry* left = nullptr;   // previous in its row; the free list's link
  mod2entry* right = nullptr;  // next in its row
  mod2entry* down = nullptr;   // next in its column
  mod2entry* up = nullptr;     // previous in its column
};

class mod2sparse {
 public:
  // Throws std::invalid_argument unless both counts are positive.
  mod2sparse(int32_t rows, int32_t cols);
  mod2sparse(const mod2sparse&) = delete;
  mod2sparse& operator=(const mod2sparse&) = delete;

  int32_t rows() const { return nRows_; }
  int32_t cols() const { return nCols_; }

  // Iteration: for (e = firstInRow(r); !isHeader(e); e = e->right) ...
  mod2entry* rowHeader(int32_t r) { return &rowHeads_[size_t(r)]; }
  mod2entry* colHeader(int32_t c) { return &colHeads_[size_t(c)]; }
  mod2entry* firstInRow(int32_t r) { return rowHeads_[size_t(r)].right; }
  mod2entry* lastInRow(int32_t r) { return rowHeads_[size_t(r)].left; }
  mod2entry* firstInCol(int32_t c) { return colHeads_[size_t(c)].down; }
  mod2entry* lastInCol(int32_t c) { return colHeads_[size_t(c)].up; }
  static bool isHeader(const mod2entry* e) { return e->row < 0; }

  // The entry at (row, col) or null. Throws std::out_of_range for an index
  // outside the matrix.
  mod2entry* find(int32_t row, int32_t col);
  // Inserts (row, col) and returns it; an entry already there is returned as
  // it is. Throws std::out_of_range for an index outside the matrix and
  // std::logic_error when the row and column lists disagree.
  mod2entry* insert(int32_t row, int32_t col);
  // Unlinks e and gives it back to the free list. Throws std::logic_error for
  // null or a header.
  void remove(mod2entry* e);
  // Empties every row and column and releases the entry blocks.
  void clear();

  int32_t rowCount(int32_t r) const;
  int32_t colCount(int32_t c) const;

  // Per row: "%*d:" with the row, then " %*d" per entry column, then "\n".
  void print(std::FILE* f) const;

 private:
  static constexpr int kBlockEntries = 10;
  mod2entry* allocEntry();
  void initHeaders();

  int32_t nRows_;
  int32_t nCols_;
  std::vector<mod2entry> rowHeads_;
  std::vector<mod2entry> colHeads_;
  std::vector<std::unique_ptr<mod2entry[]>> blocks_;
  mod2entry* free_ = nullptr;
};
