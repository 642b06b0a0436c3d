#include "metrics/insert_metrics.h"

#include <memory>
#include <new>
#include <string>

#include "platform/fatal.h"

namespace lumora::metrics {

namespace {

[[noreturn]] void metric_setup_failed(const std::string& what) noexcept {
  const std::string msg = "cannot set up the insertion metrics: " + what;
  fatal(msg.c_str());
}

// The handle's process-wide slot. It is never released, so threads still
// inserting while the process exits keep a valid metric.
template <class M>
std::shared_ptr<M>* keep(std::shared_ptr<M> m) {
  return new std::shared_ptr<M>(std::move(m));
}

}  // namespace

std::shared_ptr<Histogram>* init_insert_latency_histogram() {
  try {
    auto made = new_histogram(HistogramOpts{
        "hnsw_insert_duration_seconds",
        "Insert latency in seconds",
        {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0},
    });
    if (!made.ok()) metric_setup_failed(made.error());
    std::shared_ptr<Histogram> h = std::move(made).value();
    if (Status s = default_registry().register_histogram(h); !s.ok()) {
      metric_setup_failed(s.error());
    }
    return keep(std::move(h));
  } catch (const std::bad_alloc&) {
    fatal("out of memory while setting up the insertion metrics");
  }
}

namespace {
std::shared_ptr<Counter>* init_counter(const char* name, const char* help) {
  try {
    auto made = new_counter(Opts{name, help});
    if (!made.ok()) metric_setup_failed(made.error());
    std::shared_ptr<Counter> c = std::move(made).value();
    if (Status s = default_registry().register_counter(c); !s.ok()) {
      metric_setup_failed(s.error());
    }
    return keep(std::move(c));
  } catch (const std::bad_alloc&) {
    fatal("out of memory while setting up the insertion metrics");
  }
}
}  // namespace

std::shared_ptr<Counter>* init_insert_counter() {
  return init_counter("hnsw_insert_total", "Total number of vector insertions");
}

std::shared_ptr<Counter>* init_error_counter() {
  return init_counter("hnsw_errors_total", "Total number of errors encountered");
}

// Each accessor's function-local static is its own one-time initialiser:
// concurrent first users wait for the one that creates it, later uses are a
// single check of the initialised state.
Histogram& insert_latency_histogram() {
  static std::shared_ptr<Histogram>* const slot = init_insert_latency_histogram();
  return **slot;
}

Counter& insert_counter() {
  static std::shared_ptr<Counter>* const slot = init_insert_counter();
  return **slot;
}

Counter& error_counter() {
  static std::shared_ptr<Counter>* const slot = init_error_counter();
  return **slot;
}

}  // namespace lumora::metrics
