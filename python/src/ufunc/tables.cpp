/*
 * Collects the address of each Ufuncs object as it is constructed and, on request, flattens their
 * rows into one table sorted by family.
 */
#include "tables.hpp"

#include <algorithm>

#include "../bind.hpp"

namespace nuvrel::py::ufunc {

namespace {

// A function-local static: the lists add themselves during static
// initialisation, in no fixed order.
std::vector<const Ufuncs*>& lists() {
  static std::vector<const Ufuncs*> all;
  return all;
}

}  // namespace

Ufuncs::Ufuncs(Family family, std::initializer_list<UfuncSpec> rows) : family_(family), rows_(rows) {
  lists().push_back(this);
}

std::vector<const UfuncSpec*> ufunc_table() {
  std::vector<const Ufuncs*> ordered = lists();
  std::sort(ordered.begin(), ordered.end(), [](const Ufuncs* a, const Ufuncs* b) { return a->family() < b->family(); });
  std::vector<const UfuncSpec*> table;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    // After the sort equal families are neighbours, so comparing each list with the one before
    // finds a repeat.
    if (i > 0 && ordered[i - 1]->family() == ordered[i]->family())
      bind::declaration_defect(ordered[i]->rows().front().name.data(), "one ufunc family listed in two files");
    // The table points into the rows of the lists, so those objects must outlive it.
    for (const UfuncSpec& row : ordered[i]->rows()) table.push_back(&row);
  }
  return table;
}

}  // namespace nuvrel::py::ufunc
