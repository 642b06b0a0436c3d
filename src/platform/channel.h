// An unbounded multi-producer channel. The sending ends share one queue with
// the receiving end; once the receiving end is gone every send fails with
// kChannelClosedText and the value is dropped.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace lumora::platform {

inline constexpr const char* kChannelClosedText = "sending on a closed channel";

template <class T>
class ChannelState {
 public:
  std::mutex mu;
  std::deque<T> queue;
  bool receiver_alive = true;
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}

  // Sends the value; nothing on success, the channel's error text when the
  // receiving end no longer exists (the value is dropped then).
  std::optional<std::string> send(T value) const {
    if (!state_) return std::string(kChannelClosedText);
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return std::string(kChannelClosedText);
    state_->queue.push_back(std::move(value));
    return std::nullopt;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mu);
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lumora::platform
