#pragma once
// At most a fixed number of step scripts at once. A run whose script is ready to start hands the rest of
// its work to submit() as a job; the job runs with a slot on a thread of its own, at once when a slot is
// free, else when one is given back, after every job submitted before it. A waiting job holds no
// thread, only its captured state. main owns the one ScriptSlots (limit GROUPTASKS_MAX_CONCURRENT_STEPS);
// tests build their own. It must outlive every job and slot. Thread-safe.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace grouptasks {

class ScriptSlots {
 public:
  // One held slot. Given back by release() or when destroyed, whichever comes first, so that every path
  // out of a job (an exception included) frees it.
  class Slot {
   public:
    Slot() = default;  // holds nothing
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    // Gives the slot back: the oldest waiting job starts with it. Later calls do nothing.
    void release();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class ScriptSlots;
    explicit Slot(ScriptSlots* owner) : owner_(owner) {}
    ScriptSlots* owner_ = nullptr;
  };
  using Job = std::move_only_function<void(Slot)>;

  // `limit` 0 is taken as 1.
  explicit ScriptSlots(unsigned limit);
  ScriptSlots(const ScriptSlots&) = delete;
  ScriptSlots& operator=(const ScriptSlots&) = delete;

  // Runs `job` with a slot on a new thread: at once when fewer than limit() slots are held, else when a
  // slot is given back and the jobs submitted earlier have theirs. An exception leaving the job is logged.
  // Should no thread be available, the job runs on the thread that started it (the caller's, or the one
  // giving a slot back).
  void submit(Job job);

  unsigned limit() const { return limit_; }
  // Slots held now, and jobs waiting for one.
  unsigned held() const;
  std::size_t waiting() const;

 private:
  void giveBack();
  void start(Job job);

  const unsigned limit_;
  mutable std::mutex mu_;
  unsigned held_ = 0;        // guarded by mu_
  std::deque<Job> waiting_;  // guarded by mu_
};

}  // namespace grouptasks
