/*
 * Keeps a GF(2) sparse matrix as orthogonal circular lists: each entry sits in one row list
 * ordered by column and one column list ordered by row, each closed through a header whose row is
 * -1. find and insert check a list's last entry first, so appending costs one step. remove unlinks
 * entries onto a free list chained through left, and clear drops every block at once.
 */
#include "FileShare/mod2sparse.h"

#include <stdexcept>
#include <string>

namespace {

// Field width of a printed index: digits enough for the count.
int printWidth(int32_t n) {
  // n is a count, so the largest index printed is n-1: n=10 prints 0..9 in one digit, while n=11
  // needs two for index 10.
  if (n <= 10) return 1;
  if (n <= 100) return 2;
  if (n <= 1000) return 3;
  if (n <= 10000) return 4;
  if (n <= 100000) return 5;
  return 6;
}

}  // namespace

mod2sparse::mod2sparse(int32_t rows, int32_t cols) : nRows_(rows), nCols_(cols) {
  if (rows <= 0 || cols <= 0)
    throw std::invalid_argument("mod2sparse_allocate: Invalid number of rows (" +
                                std::to_string(rows) + ") or columns (" + std::to_string(cols) +
                                ")\nBoth values must be > 0.");
  rowHeads_.resize(size_t(rows));
  colHeads_.resize(size_t(cols));
  initHeaders();
}

void mod2sparse::initHeaders() {
  // A header linked to itself is an empty list; isHeader relies on its row staying -1.
  for (auto& h : rowHeads_) h.left = h.right = h.up = h.down = &h;
  for (auto& h : colHeads_) h.left = h.right = h.up = h.down = &h;
}

mod2entry* mod2sparse::allocEntry() {
  if (!free_) {
    // Entries come ten per block and are chained onto free_ through left. The block stays in
    // blocks_, so the entries stay valid until clear.
    std::unique_ptr<mod2entry[]> block(new mod2entry[kBlockEntries]);
    for (int i = 0; i < kBlockEntries; ++i) {
      block[size_t(i)].left = free_;
      free_ = &block[size_t(i)];
    }
    blocks_.push_back(std::move(block));
  }
  mod2entry* e = free_;
  free_ = e->left;
  return e;
}

mod2entry* mod2sparse::find(int32_t row, int32_t col) {
  if (row < 0 || row >= nRows_ || col < 0 || col >= nCols_)
    throw std::out_of_range("mod2sparse_find: row or column index out of bounds");
  // Rows stay short; the last entry answers the common append case at once.
  mod2entry* e = lastInRow(row);
  // Rows are sorted, so an empty row, or a last column below col, means col is absent without a
  // scan.
  if (isHeader(e) || e->col < col) return nullptr;
  for (e = firstInRow(row); !isHeader(e) && e->col < col; e = e->right) {
  }
  return (!isHeader(e) && e->col == col) ? e : nullptr;
}

mod2entry* mod2sparse::insert(int32_t row, int32_t col) {
  if (row < 0 || row >= nRows_ || col < 0 || col >= nCols_)
    throw std::out_of_range("mod2sparse_insert: row or column index out of bounds");

  // Place in the row: before the first entry of a higher column.
  mod2entry* re = lastInRow(row);
  if (!isHeader(re) && re->col == col) return re;
  // When col exceeds every column in the row, linking in before the header appends at the row's
  // end.
  if (isHeader(re) || re->col < col) {
    re = rowHeader(row);
  } else {
    for (re = firstInRow(row); !isHeader(re) && re->col < col; re = re->right) {
    }
    if (!isHeader(re) && re->col == col) return re;
  }

  // Place in the column likewise; finding it there means the lists disagree.
  mod2entry* ce = lastInCol(col);
  // The row holds no (row, col), so finding it in the column means the two lists disagree.
  if (!isHeader(ce) && ce->row == row) throw std::logic_error("mod2sparse_insert: Garbled matrix");
  if (isHeader(ce) || ce->row < row) {
    ce = colHeader(col);
  } else {
    for (ce = firstInCol(col); !isHeader(ce) && ce->row < row; ce = ce->down) {
    }
    if (!isHeader(ce) && ce->row == row) throw std::logic_error("mod2sparse_insert: Garbled matrix");
  }

  mod2entry* ne = allocEntry();
  ne->row = row;
  ne->col = col;
  // Splices ne in before re and before ce; for example, a row with columns 2 and 7 and col 5 gives
  // re = the entry at 7, so the row runs 2, 5, 7.
  ne->right = re;
  ne->left = re->left;
  ne->left->right = ne;
  re->left = ne;
  ne->down = ce;
  ne->up = ce->up;
  ne->up->down = ne;
  ce->up = ne;
  return ne;
}

void mod2sparse::remove(mod2entry* e) {
  if (!e) throw std::logic_error("mod2sparse_delete: Trying to delete a null entry");
  if (isHeader(e))
    throw std::logic_error("mod2sparse_delete: Trying to delete a header entry (row=" +
                           std::to_string(e->row) + ", col=" + std::to_string(e->col) + ")");
  e->left->right = e->right;
  e->right->left = e->left;
  e->up->down = e->down;
  e->down->up = e->up;
  e->row = e->col = -1;  // a stale pointer to it now reads as no entry
  e->left = free_;
  free_ = e;
}

void mod2sparse::clear() {
  initHeaders();
  // Headers are reset before the blocks go, so no list points into freed memory; free_ must drop
  // too, since its chain lived in those blocks.
  free_ = nullptr;
  blocks_.clear();
}

int32_t mod2sparse::rowCount(int32_t r) const {
  int32_t n = 0;
  const mod2entry* h = &rowHeads_[size_t(r)];
  for (const mod2entry* e = h->right; e != h; e = e->right) ++n;
  return n;
}

int32_t mod2sparse::colCount(int32_t c) const {
  int32_t n = 0;
  const mod2entry* h = &colHeads_[size_t(c)];
  for (const mod2entry* e = h->down; e != h; e = e->down) ++n;
  return n;
}

void mod2sparse::print(std::FILE* f) const {
  const int wr = printWidth(nRows_);
  const int wc = printWidth(nCols_);
  for (int32_t r = 0; r < nRows_; ++r) {
    std::fprintf(f, "%*d:", wr, r);
    const mod2entry* h = &rowHeads_[size_t(r)];
    for (const mod2entry* e = h->right; e != h; e = e->right) std::fprintf(f, " %*d", wc, e->col);
    std::fprintf(f, "\n");
  }
}
