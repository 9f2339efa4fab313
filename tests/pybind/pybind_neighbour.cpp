// _pybind_neighbour: another pybind11 extension in the same interpreter, sharing pybind11's
// internals (and base type) with _zelk_pybind. Its classes must pickle as pybind11 makes
// them, whatever _zelk_pybind does to its own classes.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct point {
  int x = 0, y = 0;
};

struct opaque {};

}  // namespace

PYBIND11_MODULE(_pybind_neighbour, m) {
  py::class_<point>(m, "Point")
      .def(py::init<int, int>())
      .def_readonly("x", &point::x)
      .def_readonly("y", &point::y)
      .def(py::pickle([](const point& p) { return py::make_tuple(p.x, p.y); },
                      [](const py::tuple& t) { return point{t[0].cast<int>(), t[1].cast<int>()}; }));
  py::class_<opaque>(m, "Opaque").def(py::init<>());
}
