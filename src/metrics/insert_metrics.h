// The three process-wide insertion metrics, created lazily in the default
// registry on first use. Nothing outside the library reads them.
#pragma once

#include <chrono>

#include "metrics/metrics.h"

namespace lumora::metrics {

Histogram& insert_latency_histogram();  // "hnsw_insert_duration_seconds"
Counter& insert_counter();              // "hnsw_insert_total"
Counter& error_counter();               // "hnsw_errors_total"

}  // namespace lumora::metrics
