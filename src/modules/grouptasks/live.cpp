#include "modules/grouptasks/live.hpp"

#include <utility>
#include <vector>

#include "base/protocol.hpp"
#include "base/utf8.hpp"
#include "modules/logger/logger.hpp"

namespace grouptasks {

std::string LiveMessageText(const StepOutput::Chunk& chunk, std::size_t limit) {
  if (chunk.skipped == 0 && chunk.text.size() <= limit) return chunk.text;
  auto marker = [](std::uint64_t left) { return "[" + std::to_string(left) + " bytes not shown live]"; };
  // Room is reserved for the marker with the largest count it can show, on a line of its own.
  const std::uint64_t all = chunk.skipped + chunk.text.size();
  const std::size_t reserved = marker(all).size() + 1;
  const std::size_t room = limit > reserved ? limit - reserved : 0;
  std::string out(structs::TruncateUtf8(chunk.text, room));
  const std::uint64_t left = all - out.size();
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += marker(left);
  return out;
}

LiveOutputs::Running::~Running() {
  if (!entry_) return;
  {
    std::lock_guard sending(entry_->sendMu);
    entry_->ended = true;
  }
  owner_->remove(entry_);
}

StepOutput& LiveOutputs::Running::output() { return entry_->output; }

void LiveOutputs::Running::finish() {
  if (!entry_) return;
  std::optional<structs::TimePoint> last;
  {
    // Waits for a send of the ticker under way; after this the ticker leaves the step alone.
    std::lock_guard sending(entry_->sendMu);
    if (entry_->ended) return;
    entry_->ended = true;
    last = entry_->lastSent;
  }
  // Everything has been appended by now; only a step with something left waits out the interval.
  StepOutput::Chunk rest = entry_->output.takeNew();
  if (rest.text.empty() && rest.skipped == 0) return;
  if (last) {
    const auto wait = *last + kInterval - owner_->clock_.now();
    if (wait > wait.zero()) {
      (void)owner_->clock_.sleepFor(std::chrono::ceil<std::chrono::milliseconds>(wait), std::stop_token());
    }
  }
  owner_->send(*entry_, rest);
}

LiveOutputs::LiveOutputs(base::Clock& clock, socketclients::Outbox& outbox) : clock_(clock), outbox_(outbox) {}

LiveOutputs::~LiveOutputs() { StopTicker(); }

LiveOutputs::Running LiveOutputs::add(StepId id) {
  auto entry = std::make_shared<Entry>();
  const std::string key = id.stepId;
  entry->id = std::move(id);
  {
    std::lock_guard lock(mu_);
    steps_[key] = entry;
  }
  changed_.notify_all();
  return Running(*this, std::move(entry));
}

void LiveOutputs::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  auto it = steps_.find(entry->id.stepId);
  if (it != steps_.end() && it->second == entry) steps_.erase(it);
}

std::optional<std::string> LiveOutputs::text(const std::string& stepId) const {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = steps_.find(stepId);
    if (it == steps_.end()) return std::nullopt;
    entry = it->second;
  }
  return entry->output.text();
}

void LiveOutputs::sendNew(Entry& entry) {
  const StepOutput::Chunk chunk = entry.output.takeNew();
  if (chunk.text.empty() && chunk.skipped == 0) return;
  send(entry, chunk);
}

void LiveOutputs::send(Entry& entry, const StepOutput::Chunk& chunk) {
  nlohmann::ordered_json body;
  body["GroupTaskId"] = entry.id.groupTaskId;
  body["StepId"] = entry.id.stepId;
  body["Step"] = entry.id.step;
  body["Output"] = LiveMessageText(chunk, kMaxMessageBytes);
  outbox_.BroadcastMessageToTopic("/group-tasks/" + entry.id.category, utils::SentCmdGroupTaskStepOutput, body);
  entry.lastSent = clock_.now();
}

void LiveOutputs::sendDue() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    entries.reserve(steps_.size());
    for (const auto& [id, entry] : steps_) entries.push_back(entry);
  }
  for (const auto& entry : entries) {
    std::lock_guard sending(entry->sendMu);
    if (entry->ended) continue;
    if (entry->lastSent && clock_.now() - *entry->lastSent < kInterval) continue;
    sendNew(*entry);
  }
}

void LiveOutputs::StartTicker() {
  std::lock_guard guard(tickerMu_);
  if (ticker_.joinable()) return;
  ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
}

void LiveOutputs::StopTicker() {
  std::jthread ending;
  {
    std::lock_guard guard(tickerMu_);
    ending = std::move(ticker_);
  }
  // Destroying the moved-out thread requests the stop and joins it, outside tickerMu_.
}

void LiveOutputs::tick(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!changed_.wait(lock, stop, [&] { return !steps_.empty(); })) return;
    }
    // Each pass starts at least kInterval after the previous one ended, so a step's messages, which
    // carry the time they were sent, are never closer than that.
    if (!clock_.sleepFor(kInterval, stop)) return;
    try {
      sendDue();
    } catch (const std::exception& e) {
      logger::Error("Live output ticker failed: %s", e.what());
    }
  }
}

}  // namespace grouptasks
