// _zelk_test_records: field views of every record class, and the members' offsets as the
// C++ compiler lays them out. Loaded by the tests beside _zelk_pybind, whose classes it uses.
#include <pybind11/pybind11.h>

#include <app_utils/reflexio_view.hpp>

#include <string>

#include "record_list.hpp"

namespace py = pybind11;

namespace {

template <class S>
void add(py::module_& m) {
  m.def("make_view", [](const S& record, const py::int_& stale_mask) {
    typename reflexio::reflexio_fat_view<S>::mask_t mask;
    for (std::size_t i = 0; i < S::member_count; ++i)
      mask[i] = ((stale_mask >> py::int_(i)) & py::int_(1)).template cast<int>() != 0;
    return reflexio::reflexio_fat_view<S>(record, mask);
  });
  m.def("member_offsets", [](const S&) {
    py::dict d;
    for (const auto* desc : S::members()) d[py::str(std::string(desc->name()))] = desc->offset();
    return d;
  });
  m.def("sizeof", [](const S&) { return sizeof(S); });
}

}  // namespace

PYBIND11_MODULE(_zelk_test_records, m) {
  py::module_::import("_zelk_pybind");
#define ZELK_ADD(S) add<S>(m);
  ZELK_PY_RECORDS(ZELK_ADD)
#undef ZELK_ADD
}
