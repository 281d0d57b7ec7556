#pragma once
// The planning check of a turn, asked beside the turn's first round rather than before it. The
// round's request leaves at the same time as the check; the turn holds what the round would
// show until the check answers. "No plan" (or a check that failed) lets the round go on;
// "plan" aborts the round's transfer at once and the planner takes the request.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "checkpoint/checkpoint.hpp"
#include "common/asio.hpp"
#include "planner/planner.hpp"

namespace tavio::conversation {

class PlanGate : public std::enable_shared_from_this<PlanGate> {
 public:
  // Starts the check for the project at `root` on `executor`; it stops on `stop`, and when the
  // turn lets go of it (abandon).
  static std::shared_ptr<PlanGate> start(asio::any_io_executor executor, std::string root, std::string request,
                                         std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop);

  // The turn no longer waits for the answer: a check still under way is stopped.
  void abandon() {
    on_answer_ = nullptr;
    own_stop_.request_stop();
  }

  bool answered() const { return answered_; }
  // Once answered: whether the planner is to take the request.
  bool needs_plan() const { return check_ && check_->decision.needs_planning; }

  // Waits for the answer. Throws Cancelled when the turn was stopped.
  asio::awaitable<void> wait();

  // The round in flight while the check runs: its transfer is aborted when a plan is needed.
  // Null once the round's transfer has ended.
  void watch_round(std::stop_source* round) { round_ = round; }

  // Called once, when the answer is in (before any waiter resumes).
  void on_answer(std::function<void()> callback) { on_answer_ = std::move(callback); }

  // The check, for the planner to carry out (once).
  planner::PlanningCheck take_check() { return std::move(*check_); }

  explicit PlanGate(asio::any_io_executor executor) : signal_(std::move(executor)) {}

 private:
  void settle(std::optional<planner::PlanningCheck> check);

  asio::steady_timer signal_;  // cancelled when the answer is in
  std::optional<planner::PlanningCheck> check_;
  bool answered_ = false;
  std::stop_source* round_ = nullptr;
  std::function<void()> on_answer_;
  std::stop_token stop_;             // the turn's
  std::stop_source own_stop_;        // the check's: the turn's stop, or abandon()
  std::optional<std::stop_callback<std::function<void()>>> follow_;
};

}  // namespace tavio::conversation
