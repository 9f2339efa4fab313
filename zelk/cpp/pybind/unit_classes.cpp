#include "module_registration.hpp"

namespace zelk {

// The unit classes are registered here until the record bindings bring them in.
void register_unit_classes(pybind11::module_&) {}

}  // namespace zelk
