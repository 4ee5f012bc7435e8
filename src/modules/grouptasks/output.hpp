#pragma once
// The output of one step script, in bounded memory whatever the script prints. Bytes are repaired to
// valid UTF-8 as they arrive and the last kKeptBytes of the repaired text are kept in a ring; the rest
// is only counted. What the step row's Log stores is built from that: the whole output when it fits the
// column, else "[output cut: first N bytes dropped]\n" followed by its end. The process reader writes;
// other threads may read the text so far and take what is new. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace grouptasks {

class StepOutput final : public platform::process::OutputSink {
 public:
  // The Log column holds at most 65,535 bytes; that much of the end of the output is kept.
  static constexpr std::size_t kKeptBytes = 65535;

  StepOutput();
  StepOutput(const StepOutput&) = delete;
  StepOutput& operator=(const StepOutput&) = delete;

  // Appends bytes of the output (any bytes; invalid UTF-8 is replaced as by structs::ToValidUtf8 over the
  // whole output, also across the boundaries of writes). Never throws.
  void write(std::string_view bytes) override;
  // The output has ended: a character cut short at its very end is replaced. Later writes append again.
  void finish();

  // The Log text of the output so far: valid UTF-8 of at most kKeptBytes bytes, with the cut marker when
  // the output was longer. A character still cut short by the last write is not in it yet.
  std::string text() const;

  // Text appended since the last take (the first take: since the start), for sending live output. When
  // more was appended than the ring holds, `skipped` counts the repaired bytes no longer there; `text`
  // then starts at the oldest whole character kept.
  struct Chunk {
    std::string text;
    std::uint64_t skipped = 0;
  };
  Chunk takeNew();

  // Bytes written so far, as the script printed them (before any repair).
  std::uint64_t receivedBytes() const;

 private:
  void append(std::string_view valid);      // mu_ held
  std::string lastBytes(std::size_t count) const;  // mu_ held; count <= size_

  mutable std::mutex mu_;
  structs::Utf8Repairer repairer_;  // guarded by mu_
  std::vector<char> ring_;          // kKeptBytes bytes; guarded by mu_
  std::size_t start_ = 0;           // index of the oldest kept byte; guarded by mu_
  std::size_t size_ = 0;            // kept bytes; guarded by mu_
  std::uint64_t total_ = 0;         // repaired bytes appended in all; guarded by mu_
  std::uint64_t untaken_ = 0;       // repaired bytes appended since the last take; guarded by mu_
  std::uint64_t received_ = 0;      // raw bytes written; guarded by mu_
};

// The Log text of a whole output: StepOutput's text after writing `output` and finishing.
std::string FitStepLog(std::string_view output);

}  // namespace grouptasks
