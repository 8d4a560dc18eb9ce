#pragma once
// What a deck's pictures and text layouts take beside its trees, reserved from the job the
// thread works for (the deck's, while the presentation program draws a page or lays out its
// text) for as long as what takes it stands: a deck's share holds all that it grows into.
// Internal to the simulated suite.
#include "support/memaccount.h"

#include <cstddef>
#include <utility>

namespace qbl::officesim::deckroom {

class Room {
public:
  Room() = default;
  Room(Room &&other) noexcept : job_(other.job_), bytes_(other.bytes_) {
    other.job_ = nullptr;
    other.bytes_ = 0;
  }
  Room &operator=(Room &&) = delete;
  ~Room() {
    if (job_)
      job_->release(bytes_);
  }
  // n bytes more, before they are taken: the account's errors past the share or without room.
  // Nothing without a job.
  void add(std::size_t n) {
    memaccount::Job *job = job_ ? job_ : memaccount::Scope::current();
    if (!job || n == 0)
      return;
    job->reserve(n);
    job_ = job;
    bytes_ += n;
  }
  std::size_t bytes() const { return bytes_; }

private:
  memaccount::Job *job_ = nullptr;
  std::size_t bytes_ = 0;
};

} // namespace qbl::officesim::deckroom
