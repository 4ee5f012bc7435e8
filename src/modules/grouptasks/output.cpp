#include "modules/grouptasks/output.hpp"

#include <algorithm>
#include <cstring>

namespace grouptasks {
namespace {

std::string marker(std::uint64_t cut) { return "[output cut: first " + std::to_string(cut) + " bytes dropped]\n"; }

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

StepOutput::StepOutput() : ring_(kKeptBytes) {}

void StepOutput::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  received_ += bytes.size();
  repairer_.feed(bytes, [this](std::string_view valid) { append(valid); });
}

void StepOutput::finish() {
  std::lock_guard lock(mu_);
  repairer_.finish([this](std::string_view valid) { append(valid); });
}

void StepOutput::append(std::string_view valid) {
  total_ += valid.size();
  untaken_ += valid.size();
  if (valid.size() >= kKeptBytes) {
    std::memcpy(ring_.data(), valid.data() + valid.size() - kKeptBytes, kKeptBytes);
    start_ = 0;
    size_ = kKeptBytes;
    return;
  }
  const std::size_t end = (start_ + size_) % kKeptBytes;
  const std::size_t first = std::min(valid.size(), kKeptBytes - end);
  std::memcpy(ring_.data() + end, valid.data(), first);
  std::memcpy(ring_.data(), valid.data() + first, valid.size() - first);
  size_ += valid.size();
  if (size_ > kKeptBytes) {
    // The new bytes overwrote the oldest ones.
    start_ = (start_ + size_ - kKeptBytes) % kKeptBytes;
    size_ = kKeptBytes;
  }
}

std::string StepOutput::lastBytes(std::size_t count) const {
  const std::size_t from = (start_ + size_ - count) % kKeptBytes;
  const std::size_t first = std::min(count, kKeptBytes - from);
  std::string out;
  out.reserve(count);
  out.append(ring_.data() + from, first);
  out.append(ring_.data(), count - first);
  return out;
}

std::string StepOutput::text() const {
  std::lock_guard lock(mu_);
  if (total_ <= kKeptBytes) return lastBytes(size_);  // all of it is kept
  // Keep the end (where a failing script says why), prefixed by how much was dropped. The marker is
  // sized for the largest count first so the final text never passes the column's limit; the end
  // starts at a whole character.
  const std::size_t room = kKeptBytes - marker(total_).size();
  std::string kept = lastBytes(room);
  std::size_t skip = 0;
  while (skip < kept.size() && isContinuation(kept[skip])) ++skip;
  return marker(total_ - (room - skip)) + kept.substr(skip);
}

StepOutput::Chunk StepOutput::takeNew() {
  std::lock_guard lock(mu_);
  const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(untaken_, size_));
  std::string kept = lastBytes(available);
  std::size_t skip = 0;
  // Appended pieces are whole characters, so only a chunk whose beginning was overwritten can start
  // inside one.
  if (untaken_ > available) {
    while (skip < kept.size() && isContinuation(kept[skip])) ++skip;
  }
  Chunk chunk{kept.substr(skip), untaken_ - available + skip};
  untaken_ = 0;
  return chunk;
}

std::uint64_t StepOutput::receivedBytes() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string FitStepLog(std::string_view output) {
  StepOutput log;
  log.write(output);
  log.finish();
  return log.text();
}

}  // namespace grouptasks
