#pragma once
// A fixed number of tests of one kind at once. Thread-safe.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace bv::nettest {

class Slots {
 public:
  explicit Slots(std::size_t limit) : limit_(limit) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Held while a test runs; given back when destroyed.
  class Slot {
   public:
    explicit Slot(Slots& slots) : slots_(&slots) {}
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ != nullptr) slots_->taken_.fetch_sub(1);
    }

   private:
    Slots* slots_;
  };

  // A slot, or nothing when all are taken.
  std::optional<Slot> take() {
    if (taken_.fetch_add(1) < limit_) return Slot(*this);
    taken_.fetch_sub(1);
    return std::nullopt;
  }

  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace bv::nettest
