// A small metrics library: double counters, histograms with explicit bucket
// bounds, latency timers and a process-wide default registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    ~Timer();
    void observe_now() noexcept;

   private:
    Histogram* h_;
    std::chrono::steady_clock::time_point start_;
  };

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

}  // namespace lumora::metrics
