// A small metrics library: double counters, histograms with explicit bucket
// bounds, latency timers and a process-wide default registry.
//
// Updates are lock-free: a counter and a histogram's sum are doubles kept as
// their bit patterns and updated by compare-and-swap loops; bucket counts and
// the observation count are plain atomic increments. Only registration takes a
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace lumora::metrics {

class Counter {
 public:
  Counter(std::string name, std::string help);
  void inc() noexcept { inc_by(1.0); }
  void inc_by(double v) noexcept;  // lock-free compare-and-swap on the bits
  double get() const noexcept;
  const std::string& name() const noexcept { return name_; }
  const std::string& help() const noexcept { return help_; }

 private:
  std::string name_;
  std::string help_;
  std::atomic<std::uint64_t> bits_{0};
};

class Histogram {
 public:
  // Observes the elapsed seconds exactly once, when it is destroyed or stopped.
  class Timer {
   public:
    explicit Timer(Histogram& h) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // The moved-from timer no longer observes.
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&&) = delete;
    ~Timer();
    // Observes now, unless this timer has already observed.
    void observe_now() noexcept;

   private:
    Histogram* h_;
    std::chrono::steady_clock::time_point start_;
  };

  // The bounds must be finite and strictly ascending (see validate_bounds);
  // new_histogram checks them before constructing.
  Histogram(std::string name, std::string help, std::vector<double> upper_bounds);
  void observe(double v) noexcept;
  Timer start_timer() noexcept { return Timer(*this); }

  const std::string& name() const noexcept { return name_; }
  const std::string& help() const noexcept { return help_; }
  const std::vector<double>& upper_bounds() const noexcept { return bounds_; }
  // Per-bucket (not cumulative) counts; the last entry is the unbounded bucket.
  std::vector<std::uint64_t> bucket_counts() const;
  std::uint64_t count() const noexcept;
  double sum() const noexcept;

 private:
  std::string name_;
  std::string help_;
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_bits_{0};
};

// Options of a metric: a full name (no namespace or labels) and a help text.
struct Opts {
  std::string name;
  std::string help;
};

struct HistogramOpts {
  std::string name;
  std::string help;
  std::vector<double> buckets;  // explicit upper bounds, ascending
};

// Whether a metric name is [a-zA-Z_:][a-zA-Z0-9_:]*.
bool is_valid_metric_name(const std::string& name) noexcept;

// Checks the bucket bounds: at least one, all finite, strictly ascending.
Status validate_bounds(const std::vector<double>& bounds);

// Creates a metric from its options, or an error when the options are invalid
// (bad name, empty help text, bad bounds).
Result<std::shared_ptr<Counter>> new_counter(const Opts& opts);
Result<std::shared_ptr<Histogram>> new_histogram(const HistogramOpts& opts);

using Metric = std::variant<std::shared_ptr<Counter>, std::shared_ptr<Histogram>>;

// A set of metrics by name, each held by a shared reference.
class Registry {
 public:
  // Fails when the name is already registered.
  Status register_counter(std::shared_ptr<Counter> c);
  Status register_histogram(std::shared_ptr<Histogram> h);

  // Internal reads (tests): the metric registered under `name`, and every
  // registered name in ascending order.
  std::optional<Metric> find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  Status add(const std::string& name, Metric m);

  mutable std::mutex mu_;
  std::map<std::string, Metric> metrics_;
};

// The process-wide default registry, created on first use and never destroyed.
Registry& default_registry();

}  // namespace lumora::metrics
