// The rows of a model laid out for the exact scan, and a row list that
// carries that layout beside its rows.
//
//   auto rows = std::make_shared<vsearch::RowList>(catalogue.EmbeddingsForModel(model, {}).value());
//   rows->Pack();  // once, before the list is shared
//   hits = vsearch::TopK(*rows, query, 20);  // scans the packed form
//
// A scan of EmbedRows follows a pointer per row to its vector and computes
// each row's norm again for every query. PackedRows keeps, per vector
// length, the floats as two contiguous 64-byte aligned matrices of their
// upper and lower 16 bits, every row's norm computed once, and the item
// keys and video ids in arrays beside it. A scan streams the upper halves
// alone at memory speed, half the bytes of the floats, and scores exactly
// only the few rows their bound cannot rule out. TopK over it gives exactly the hits,
// scores to the bit and order that TopK over the rows it was built from
// gives, for any number of threads.
//
// Immutable once built; safe to scan from any number of threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/embeddings.h"
#include "vsearch/topk.h"

namespace tavik::vsearch {

class PackedRows {
 public:
  explicit PackedRows(std::span<const db::EmbedRow> rows);
  PackedRows(const PackedRows&) = delete;
  PackedRows& operator=(const PackedRows&) = delete;
  ~PackedRows();

  // The rows packed: those with at least one component.
  [[nodiscard]] std::size_t rows() const;
  // What the packed form holds on the heap, matrices included.
  [[nodiscard]] std::size_t bytes() const;

 private:
  struct Group;
  friend std::vector<VectorHit> TopK(const PackedRows& packed, std::span<const float> query, int64_t k);

  std::vector<std::unique_ptr<Group>> groups_;  // one per vector length, ascending
  std::vector<std::string> kinds_;              // the distinct kinds
  std::vector<std::string> videos_;             // the distinct video ids
};

// TopK of the rows `packed` was built from.
[[nodiscard]] std::vector<VectorHit> TopK(const PackedRows& packed, std::span<const float> query, int64_t k);

// A list of rows as the vector stores hand them out, with room for its
// packed form. Pack builds that form once; TopK over the list scans it when
// it is there and the rows otherwise, with the same result either way. The
// rows must not change once the list is packed. A copy is a list of the
// same rows without the packed form.
//
// Pack and packed() may be called from any number of threads at once: the
// first Pack builds, the others wait for it.
class RowList : public std::vector<db::EmbedRow> {
 public:
  RowList();
  explicit RowList(std::vector<db::EmbedRow> rows);
  RowList(const RowList& other);
  RowList(RowList&&) noexcept;
  RowList& operator=(const RowList& other);
  RowList& operator=(RowList&&) noexcept;
  ~RowList();

  void Pack() const;
  // The packed form, or nullptr before Pack.
  [[nodiscard]] const PackedRows* packed() const;

 private:
  struct PackState;
  mutable std::unique_ptr<PackState> state_;
};

namespace internal {
[[nodiscard]] std::vector<VectorHit> TopKOfList(const RowList& rows, std::span<const float> query, int64_t k);
}  // namespace internal

// TopK of a row list: over its packed form once it has one. A template only
// so that a braced argument such as TopK({}, q, k) still means the span
// overload.
template <typename List>
  requires std::same_as<List, RowList>
[[nodiscard]] std::vector<VectorHit> TopK(const List& rows, std::span<const float> query, int64_t k) {
  return internal::TopKOfList(rows, query, k);
}

}  // namespace tavik::vsearch
