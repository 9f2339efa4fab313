/*
 * Expands the out-of-class reflection definitions for the three sample records in one place.
 */
#include "sample_record.hpp"

#include <app_utils/reflexio_impl.hpp>

REFLEXIO_DEFINE(sample::inner_t, SAMPLE_INNER_MEMBERS)
REFLEXIO_DEFINE(sample::record_t, SAMPLE_RECORD_MEMBERS)
REFLEXIO_DEFINE(sample::outer_t, SAMPLE_OUTER_MEMBERS)
