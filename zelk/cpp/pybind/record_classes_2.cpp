// Instances of the record-class binder; split over three files to compile in parallel.
#include "record_binder.hpp"
#include "record_list.hpp"

ZELK_PY_RECORDS_2(ZELK_INSTANTIATE_RECORD_BINDER)
