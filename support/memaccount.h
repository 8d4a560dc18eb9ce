#pragma once
// One account of the memory the program's large things take: XML trees, decoded pictures,
// request bodies and what they are parsed into, batches, caches. Each reserves its bytes here
// before it grows, within one share per job and one total for the process, so no mix of inputs
// takes the program past the total however many arrive at once.
#include "support/errors.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qbl::memaccount {

inline constexpr std::size_t MiB = std::size_t{1} << 20;
// The whole process.
inline constexpr std::size_t TOTAL_BYTES = 1024 * MiB;
// One job: a document's model, a deck's pages, a picture's decode, a request's body and parse.
inline constexpr std::size_t JOB_SHARE_BYTES = 384 * MiB;
// How long a job waits for room when the account is full before it is refused as busy.
inline constexpr std::chrono::milliseconds ROOM_WAIT{5000};

// A job needs more than one job's share, or more than the account holds: refused as too large.
class OverShareError : public errors::Error {
public:
  using Error::Error;
};
// The account stayed full for the whole wait: answered busy. `needed` is what the job would have
// held had it fit: it cannot go on before that much is free.
class AccountFullError : public errors::Error {
public:
  AccountFullError(const std::string &what, std::size_t needed) : Error(what), needed_(needed) {}
  std::size_t needed() const { return needed_; }

private:
  std::size_t needed_;
};

struct Limits {
  std::size_t total = TOTAL_BYTES;
  std::size_t share = JOB_SHARE_BYTES;
  std::chrono::milliseconds wait = ROOM_WAIT;
};
// Set once at start (the settings may lower them); a share is never above the total.
void set_limits(Limits limits);
Limits limits();
// Bytes held now by every job, and the most ever held at once.
std::size_t in_use();
std::size_t peak();
// What a job could take now: the bytes free and those the caches would give up.
std::size_t room();

namespace detail {
struct JobState;
struct PartyState;
} // namespace detail

// The jobs of one caller of another machine, together. While a job holding less waits for room
// (another party's, or this PC's own), a party past its fair part of the account (the total
// over the parties that hold or wait for room) takes none, and what it holds past that part is
// owed: the replies its peer reads none of are to give it back.
class Party {
public:
  Party();
  ~Party();
  Party(const Party &) = delete;
  Party &operator=(const Party &) = delete;
  std::size_t held() const;
  // What it holds past its fair part while a job holding less waits for room; 0 otherwise.
  std::size_t owed() const;

private:
  friend class Job;
  std::shared_ptr<detail::PartyState> state_;
};

// Bytes held for something that may outlive the job that reserved them (a tree kept by a
// document); they go back when it ends. Move-only.
class Hold {
public:
  Hold() = default;
  Hold(Hold &&other) noexcept;
  Hold &operator=(Hold &&other) noexcept;
  ~Hold();
  std::size_t bytes() const { return bytes_; }

private:
  friend class Job;
  Hold(std::shared_ptr<detail::JobState> state, std::size_t bytes);
  std::shared_ptr<detail::JobState> state_;
  std::size_t bytes_ = 0;
};

// One job's share of the account; what it still holds goes back when it ends.
class Job {
public:
  explicit Job(std::size_t share = limits().share);
  Job(const Job &) = delete;
  Job &operator=(const Job &) = delete;
  ~Job();

  // n bytes more: OverShareError past the share, AccountFullError when no room came in time.
  void reserve(std::size_t n);
  // The same without waiting for room: false when there is none now.
  bool try_reserve(std::size_t n);
  // A job behind is work nobody waits for (a document opening in the background): it never
  // waits for room, so it holds up nothing queued after it; refused at once, it is tried again
  // once room() has what it needed.
  void set_behind(bool behind);
  // Its bytes count in the party's too; set before it reserves anything.
  void join(const Party &party);
  // Its caller waits for room outside reserve (a body left unread until it fits): parties
  // holding more than it leave the room to it meanwhile. Ends with the job.
  void set_waiting(bool waiting);
  // Gives back n of the bytes it holds (never more than it holds).
  void release(std::size_t n);
  // Holds exactly n bytes: reserves or gives back the difference.
  void resize(std::size_t n);
  // Bytes held, directly and in its holds.
  std::size_t held() const;
  // Whether n bytes more stay within its share, whatever room the account has now.
  bool within_share(std::size_t n) const;
  // n of the bytes it holds (all of them by default) move into a Hold of their own.
  Hold keep(std::size_t n);
  Hold keep();

private:
  friend class Spare;
  std::shared_ptr<detail::JobState> state_;
};

// The job this thread works for: XML trees parsed on this thread are charged to it. Without one
// each parse is a job of its own.
class Scope {
public:
  explicit Scope(Job &job);
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
  ~Scope();
  static Job *current();

private:
  Job *previous_;
};

// The bytes a cache keeps: taken from the account only while it has room, and given up as soon
// as a job finds none. `shed` is asked, on the thread of that job and without the account's
// lock, to let go of at least the bytes it is given (oldest first) and release them here; it
// must not wait on a lock the cache may hold while it reserves. Lives as long as its cache.
class Spare {
public:
  Spare(std::size_t limit, std::function<void(std::size_t)> shed);
  Spare(const Spare &) = delete;
  Spare &operator=(const Spare &) = delete;
  ~Spare();
  // n bytes more for the cache: false, and nothing taken, past its limit or when the account
  // has no room now. Never waits and never makes other caches shed.
  bool try_take(std::size_t n);
  void release(std::size_t n);
  std::size_t held() const;
  // What the account calls when a job finds no room.
  void shed(std::size_t need) { shed_(need); }

private:
  Job job_;
  std::function<void(std::size_t)> shed_;
};

} // namespace qbl::memaccount
