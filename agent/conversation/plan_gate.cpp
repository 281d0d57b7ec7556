/*
 * Runs the planning check as a detached coroutine and hands its answer to the turn. The result is
 * stored first, then the round is aborted if a plan is needed, then the callback runs, and waiters
 * wake last. A stopped or failed check settles too, so waiters are not left hanging.
 */
#include "conversation/plan_gate.hpp"

#include "common/cancel.hpp"

namespace tavio::conversation {

std::shared_ptr<PlanGate> PlanGate::start(asio::any_io_executor executor, std::string root, std::string request,
                                          std::shared_ptr<checkpoint::Recorder> recorder, std::stop_token stop) {
  auto gate = std::make_shared<PlanGate>(executor);
  gate->stop_ = stop;
  gate->follow_.emplace(stop, std::function<void()>([source = gate->own_stop_] () mutable { source.request_stop(); }));
  gate->signal_.expires_at(asio::steady_timer::time_point::max());
  // The coroutine holds the gate itself, so the gate outlives a turn that drops it early.
  auto ask = [gate, root = std::move(root), request = std::move(request), recorder = std::move(recorder),
              stop = gate->own_stop_.get_token()]() mutable -> asio::awaitable<void> {
    std::optional<planner::PlanningCheck> check;
    try {
      check = co_await planner::check_planning(std::move(root), std::move(request), std::move(recorder), stop);
    } catch (const Cancelled&) {
      // the turn is being stopped (its waiter throws on its own) or no longer waits
    } catch (const std::exception&) {
      // a check that cannot be asked counts as "no plan"
    }
    gate->settle(std::move(check));
  };
  asio::co_spawn(executor, std::move(ask), asio::detached);
  return gate;
}

void PlanGate::settle(std::optional<planner::PlanningCheck> check) {
  check_ = std::move(check);
  answered_ = true;
  if (needs_plan() && round_ != nullptr) round_->request_stop();
  if (auto callback = std::move(on_answer_)) callback();
  signal_.cancel();
}

asio::awaitable<void> PlanGate::wait() {
  // The timer never expires by itself; cancelling it ends the wait, and an answer already in skips
  // it.
  while (!answered_) {
    boost::system::error_code ec;
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  throw_if_stopped(stop_);
}

}  // namespace tavio::conversation
