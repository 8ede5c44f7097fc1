// The kinds of tree the growth engine grows, one table shared by the engine and the Python
// classes: what each kind reads and which criterion scores it. The segmentation trees are the
// skew, proxy and correlation kinds; the exploratory tree grows with one of the two distance
// kinds (internal: no tree class of its own), which compare a set of rows with all rows of
// the table.
#pragma once

#include <cstdint>
#include <memory>

namespace kelo::core::tree {

enum class Kind : std::uint8_t { kSkew, kProxy, kCorrelation, kHellinger, kKolmogorovSmirnov };

struct Spec;
class Criterion;

struct KindInfo {
  Kind kind;
  const char* name;          // the issue the tree finds, as the classes name it
  bool reads_flags;          // reads Spec::flags (groups and outcomes of the rows)
  bool reads_y;              // reads Spec::y (the value correlated with the columns)
  bool reads_codes;          // reads Spec::codes (class codes or target ranks of the rows)
  std::unique_ptr<Criterion> (*make)(const Spec&);
};

// Every kind, in the order of the enumeration.
extern const KindInfo kKinds[5];

// The entry of one kind.
const KindInfo& kind_info(Kind kind);

}  // namespace kelo::core::tree
