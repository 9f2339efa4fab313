// Instances of the unit class binder; split over a few files to compile in parallel.
#include "unit_binder.hpp"

ZELK_UNIT_TAGS_3(ZELK_INSTANTIATE_UNIT_BINDER)
