#pragma once
#include <pybind11/pybind11.h>

// Registration steps of the module definition, one function per area of the binding.
namespace zelk {
void register_unit_classes(pybind11::module_& m);
}  // namespace zelk
