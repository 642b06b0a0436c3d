/*
 * Counters and histograms are updated without locks, and a mutex-guarded registry finds them by
 * name. Creation goes through factory functions that validate the options before constructing
 * anything; registration is a separate step for the caller. Floating-point totals are kept as the
 * bit pattern of a double in a 64-bit integer atomic and changed through one shared
 * compare-and-exchange helper. A timer feeds its histogram at most once, either on request or on
 * destruction.
 */
#include "metrics/metrics.h"

#include <bit>
#include <cmath>
#include <utility>

namespace lumora::metrics {

namespace {

// Adds v to the double stored as bits in `cell`.
void atomic_add_double(std::atomic<std::uint64_t>& cell, double v) noexcept {
  std::uint64_t old_bits = cell.load(std::memory_order_relaxed);
  // A failed exchange writes the cell's current bits into old_bits, so each retry adds v to the
  // latest value and no concurrent addition is lost. The weak form may also fail spuriously, which
  // the loop absorbs. Relaxed order suffices for the total itself, but publishes no other data.
  for (;;) {
    const double next = std::bit_cast<double>(old_bits) + v;
    if (cell.compare_exchange_weak(old_bits, std::bit_cast<std::uint64_t>(next),
                                   std::memory_order_relaxed, std::memory_order_relaxed)) {
      return;
    }
  }
}

}  // namespace

// ---- Counter -----------------------------------------------------------------

Counter::Counter(std::string name, std::string help)
    : name_(std::move(name)), help_(std::move(help)) {}

void Counter::inc_by(double v) noexcept { atomic_add_double(bits_, v); }

double Counter::get() const noexcept {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

// ---- Histogram -----------------------------------------------------------------

Histogram::Histogram(std::string name, std::string help, std::vector<double> upper_bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(upper_bounds)),
      buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  // The inclusive limit covers the extra unbounded bucket at index bounds_.size().
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    buckets_[i].store(0, std::memory_order_relaxed);
  }
}

// With bounds {0.1, 0.5}, the value 0.1 lands in bucket 0, 0.3 in bucket 1 and 0.7 in bucket 2.
// The bucket, count and sum are three separate atomic updates, so a concurrent reader can see one
// without the others.
void Histogram::observe(double v) noexcept {
  // A value falls in the first bucket whose upper bound is at least the value;
  // above the last bound (or NaN) it falls in the unbounded bucket.
  std::size_t i = 0;
  while (i < bounds_.size() && !(v <= bounds_[i])) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  atomic_add_double(sum_bits_, v);
}

// Counts are per bucket, not cumulative, and the last entry holds what fell in no bounded bucket.
std::vector<std::uint64_t> Histogram::bucket_counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  return out;
}

std::uint64_t Histogram::count() const noexcept {
  return count_.load(std::memory_order_relaxed);
}

double Histogram::sum() const noexcept {
  return std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed));
}

Histogram::Timer::Timer(Histogram& h) noexcept
    : h_(&h), start_(std::chrono::steady_clock::now()) {}

// Clearing the source's pointer leaves a single timer to record the interval, with the original
// start time.
Histogram::Timer::Timer(Timer&& other) noexcept : h_(other.h_), start_(other.start_) {
  other.h_ = nullptr;
}

Histogram::Timer::~Timer() { observe_now(); }

// Clearing h_ makes a later call, including the destructor's, do nothing. The pointer is not
// owning, so the histogram must outlive an armed timer.
void Histogram::Timer::observe_now() noexcept {
  if (h_ == nullptr) return;
  const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start_;
  Histogram* h = h_;
  h_ = nullptr;
  h->observe(secs.count());
}

// ---- Options and creation ------------------------------------------------------

bool is_valid_metric_name(const std::string& name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    // Digits are accepted after the first character: "a1" passes, "1a" does not.
    if (!(alpha || (i > 0 && digit))) return false;
  }
  return true;
}

Status validate_bounds(const std::vector<double>& bounds) {
  if (bounds.empty()) return make_error("a histogram needs at least one bucket bound");
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) return make_error("histogram bucket bounds must be finite");
    // Equal neighbours such as {1, 1} are refused too. The scan in observe stops at the first
    // bound that fits, so it relies on this order.
    if (i > 0 && !(bounds[i - 1] < bounds[i])) {
      return make_error("histogram bucket bounds must be strictly ascending");
    }
  }
  return Status::Ok();
}

namespace {
Status validate_opts(const std::string& name, const std::string& help) {
  if (!is_valid_metric_name(name)) return make_error("invalid metric name '" + name + "'");
  if (help.empty()) return make_error("metric '" + name + "' has an empty help text");
  return Status::Ok();
}
}  // namespace

Result<std::shared_ptr<Counter>> new_counter(const Opts& opts) {
  if (Status s = validate_opts(opts.name, opts.help); !s.ok()) return make_error(s.error());
  return std::make_shared<Counter>(opts.name, opts.help);
}

Result<std::shared_ptr<Histogram>> new_histogram(const HistogramOpts& opts) {
  if (Status s = validate_opts(opts.name, opts.help); !s.ok()) return make_error(s.error());
  if (Status s = validate_bounds(opts.buckets); !s.ok()) {
    return make_error("metric '" + opts.name + "': " + s.error());
  }
  return std::make_shared<Histogram>(opts.name, opts.help, opts.buckets);
}

// ---- Registry ------------------------------------------------------------------

Status Registry::add(const std::string& name, Metric m) {
  // One lock spans the lookup and the insertion, so two threads cannot both register the same
  // name. Counters and histograms share these names.
  std::lock_guard<std::mutex> lock(mu_);
  if (metrics_.count(name) != 0) {
    return make_error("a metric named '" + name + "' is already registered");
  }
  metrics_.emplace(name, std::move(m));
  return Status::Ok();
}

Status Registry::register_counter(std::shared_ptr<Counter> c) {
  if (!c) return make_error("cannot register a null counter");
  // The name is copied before the pointer is moved from, since argument evaluation order would not
  // guarantee that within the call.
  const std::string name = c->name();
  return add(name, Metric(std::move(c)));
}

Status Registry::register_histogram(std::shared_ptr<Histogram> h) {
  if (!h) return make_error("cannot register a null histogram");
  const std::string name = h->name();
  return add(name, Metric(std::move(h)));
}

std::optional<Metric> Registry::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) return std::nullopt;
  // The copy is made while the lock is still held, so the caller gets no reference into the map.
  return it->second;
}

std::vector<std::string> Registry::names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(metrics_.size());
  for (const auto& [name, m] : metrics_) out.push_back(name);
  return out;
}

Registry& default_registry() {
  // Never destroyed: metrics may be updated by threads still running at exit.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace lumora::metrics
