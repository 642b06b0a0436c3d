// The three process-wide insertion metrics, created lazily in the default
// registry on first use. Nothing outside the library reads them.
#pragma once

#include <chrono>
#include <memory>

#include "metrics/metrics.h"

namespace lumora::metrics {

Histogram& insert_latency_histogram();  // "hnsw_insert_duration_seconds"
Counter& insert_counter();              // "hnsw_insert_total"
Counter& error_counter();               // "hnsw_errors_total"

// The one-time initialisers behind the accessors above: each builds its
// metric, registers a shared reference in the default registry and returns
// the process-wide slot holding the handle (never released). A failure of
// either step ends the process.
std::shared_ptr<Histogram>* init_insert_latency_histogram();
std::shared_ptr<Counter>* init_insert_counter();
std::shared_ptr<Counter>* init_error_counter();

}  // namespace lumora::metrics
