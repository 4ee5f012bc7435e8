#pragma once
// The output of running steps while they run: each running step's StepOutput is registered here, one
// ticker sends what is new of every registered step to the category's topic (SentCmdGroupTaskStepOutput,
// at most one message per step every kInterval), and readers of a step's rows get its output so far.
// Nothing here writes to the database. main owns the one LiveOutputs; tests build their own with a fake
// clock and outbox and drive the passes themselves.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "modules/grouptasks/output.hpp"
#include "socketclients/outbox.hpp"

namespace grouptasks {

// The Output of one message 47 for a chunk taken from a StepOutput: the chunk's text when it fits
// `limit` bytes, else its beginning (cut on a character boundary) followed, on a line of its own, by
// "[N bytes not shown live]", N counting the bytes of the chunk left out and those it had skipped. At
// most `limit` bytes, valid UTF-8 when the chunk's text is.
std::string LiveMessageText(const StepOutput::Chunk& chunk, std::size_t limit);

class LiveOutputs {
 public:
  // The least time between two messages of one step, and the most bytes of one message's Output.
  static constexpr std::chrono::milliseconds kInterval{250};
  static constexpr std::size_t kMaxMessageBytes = 16 * 1024;

  struct StepId {
    std::string category;
    std::string groupTaskId;
    std::string stepId;  // the GroupTaskSteps row's id
    std::uint8_t step = 0;
  };

 private:
  struct Entry;

 public:
  // A registered running step; the destructor unregisters it (without a last message when finish() was
  // not called).
  class Running {
   public:
    Running(Running&& other) noexcept = default;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    ~Running();
    // The output the step's script writes into (and the step runner appends to).
    StepOutput& output();
    // The step's output has ended: sends what no message has carried yet, if anything, waiting until
    // kInterval after the step's previous message when needed. Once it returns no message 47 of the step follows; the
    // output stays readable through text() until the destructor. Call it before the step's final
    // update message; a second call does nothing.
    void finish();

   private:
    friend class LiveOutputs;
    Running(LiveOutputs& owner, std::shared_ptr<Entry> entry) : owner_(&owner), entry_(std::move(entry)) {}
    LiveOutputs* owner_;
    std::shared_ptr<Entry> entry_;
  };

  // Messages go to "/group-tasks/" + category through `outbox`, timed by `clock`; both must outlive this.
  LiveOutputs(base::Clock& clock, socketclients::Outbox& outbox);
  // Stops the ticker and waits for its thread to end.
  ~LiveOutputs();
  LiveOutputs(const LiveOutputs&) = delete;
  LiveOutputs& operator=(const LiveOutputs&) = delete;

  // Registers a step whose script is about to start, with an empty output. A step id registered twice
  // replaces the first registration for readers.
  Running add(StepId id);

  // The output so far (StepOutput::text) of the registered step with that row id, or nullopt.
  std::optional<std::string> text(const std::string& stepId) const;

  // One pass of the ticker: for every registered step whose previous message is at least kInterval ago
  // (by the clock) and that has new output, sends that output.
  void sendDue();

  // Starts the ticker on a thread this object owns: while any step is registered, a pass every
  // kInterval; idle (no wake-ups) while none is. A second call while it runs does nothing.
  void StartTicker();
  // Ends the ticker at once and joins its thread.
  void StopTicker();

 private:
  struct Entry {
    StepId id;
    StepOutput output;
    std::mutex sendMu;  // held while a message of this step is built and sent
    bool ended = false;                              // guarded by sendMu
    std::optional<structs::TimePoint> lastSent;      // guarded by sendMu
  };

  void sendNew(Entry& entry);  // entry.sendMu held, or the entry ended
  void send(Entry& entry, const StepOutput::Chunk& chunk);  // as sendNew
  void remove(const std::shared_ptr<Entry>& entry);
  void tick(std::stop_token stop);

  base::Clock& clock_;
  socketclients::Outbox& outbox_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;                   // a step was registered
  std::map<std::string, std::shared_ptr<Entry>> steps_;  // by step row id; guarded by mu_

  std::mutex tickerMu_;
  std::jthread ticker_;  // guarded by tickerMu_
};

}  // namespace grouptasks
