#include "process/async_child.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <vector>

#include "common/cancel.hpp"
#include "process/line_buffer.hpp"
#include "process/sigpipe.hpp"

namespace tavio::process {
namespace {

using Clock = AsyncChild::Clock;
using boost::system::error_code;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t READ_CHUNK = 64 * 1024;

// While alive, aborts the operation under way on one descriptor when the deadline passes or a
// stop is requested (the stop may come from any thread; the abort itself runs on the loop).
// An abort that arrives between two operations is seen through the flags, checked before each
// operation starts.
class Abort {
 public:
  Abort(Descriptor& d, Clock::time_point deadline, const std::stop_token& stop)
      : state_(std::make_shared<State>(&d)), timer_(d.get_executor()) {
    timer_.expires_at(deadline);
    timer_.async_wait([s = state_](const error_code& ec) {
      if (ec || !s->active) return;
      s->timed_out = true;
      s->cancel();
    });
    on_stop_.emplace(stop, OnStop{state_, d.get_executor()});
  }
  ~Abort() {
    state_->active = false;
    timer_.cancel();
  }
  Abort(const Abort&) = delete;
  Abort& operator=(const Abort&) = delete;

  bool timed_out() const { return state_->timed_out; }

 private:
  struct State {
    explicit State(Descriptor* descriptor) : d(descriptor) {}
    void cancel() const {
      error_code ignored;
      d->cancel(ignored);
    }
    Descriptor* d;
    bool active = true;  // false once the wait is over: late aborts touch nothing
    bool timed_out = false;
  };
  struct OnStop {
    std::shared_ptr<State> s;
    asio::any_io_executor ex;
    void operator()() const {
      asio::post(ex, [s = s] {
        if (s->active) s->cancel();
      });
    }
  };

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

}  // namespace

struct AsyncChild::Impl : std::enable_shared_from_this<AsyncChild::Impl> {
  Impl(const asio::any_io_executor& ex, AsyncChildOptions opts)
      : options(opts), in(ex), out(ex), err(ex), exit_watch(ex), exit_poll(ex), grace_timer(ex) {}

  // Only when the loop let go of the pending operations without running them (it was
  // destroyed): the child is then killed and reaped here, so that none is left behind.
  ~Impl() {
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Watches for the end of the child: a pidfd that turns readable, or without one (kernels
  // before 5.3) a look every now and then.
  void watch_exit() {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
      error_code ec;
      exit_watch.assign(fd, ec);
      if (!ec) {
        wait_exit();
        return;
      }
      ::close(fd);
    }
    poll_exit();
  }

  void wait_exit() {
    exit_watch.async_wait(Descriptor::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->try_reap()) return;
      if (ec) {
        self->poll_exit();  // the descriptor cannot be watched after all
      } else {
        self->wait_exit();
      }
    });
  }

  void poll_exit() {
    exit_poll.expires_after(terminating ? std::chrono::milliseconds(10) : poll_interval);
    poll_interval = std::min(poll_interval * 2, std::chrono::milliseconds(1000));
    exit_poll.async_wait([self = shared_from_this()](const error_code&) {
      if (!self->try_reap()) self->poll_exit();
    });
  }

  // Reaps the child when it has ended. The group's other members (a server's helpers) are
  // killed first: the unreaped leader still holds the number, so the group is surely ours.
  bool try_reap() {
    if (reaped) return true;
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc < 0 && errno == EINTR) return false;
    if (rc < 0) {  // not our child any more: nothing to wait for
      reaped = true;
    } else if (info.si_pid == pid) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit_status = 128 + WTERMSIG(status);
      reaped = true;
    }
    if (!reaped) return false;
    error_code ignored;
    grace_timer.cancel();
    exit_poll.cancel();
    exit_watch.close(ignored);
    return true;
  }

  void drain_err() {
    err.async_read_some(asio::buffer(err_chunk), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->err_tail.append(self->err_chunk.data(), n);
      if (self->err_tail.size() > STDERR_TAIL_BYTES) self->err_tail.erase(0, self->err_tail.size() - STDERR_TAIL_BYTES);
      if (!ec) self->drain_err();
    });
  }

  void terminate() {
    if (terminating) return;
    terminating = true;
    error_code ignored;
    in.close(ignored);
    out.close(ignored);
    err.close(ignored);
    if (try_reap()) return;
    ::kill(-pid, SIGTERM);
    grace_timer.expires_after(options.grace);
    grace_timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->reaped) return;
      ::kill(-self->pid, SIGKILL);
    });
    if (!exit_watch.is_open()) {  // looking every now and then: look often from now on
      exit_poll.cancel();
    }
  }

  AsyncChildOptions options;
  pid_t pid = -1;
  Descriptor in, out, err, exit_watch;
  asio::steady_timer exit_poll, grace_timer;
  std::chrono::milliseconds poll_interval{1};

  LineBuffer out_lines{options.max_line};  // read from standard output, not yet handed out
  bool out_ended = false;

  std::vector<char> err_chunk = std::vector<char>(16 * 1024);
  std::string err_tail;

  bool terminating = false;
  bool reaped = false;
  std::optional<int> exit_status;
};

AsyncChild::AsyncChild(asio::any_io_executor executor, const ProcessSpec& spec, AsyncChildOptions options) {
  ProcessSpec s = spec;
  s.stdin_mode = Stdin::pipe;
  Child child = start_child(s);
  if (!child.started()) throw std::runtime_error(child.start_error);
  auto impl = std::make_shared<Impl>(executor, options);
  impl->pid = child.pid;  // from here on the Impl reaps it, whatever happens below
  impl->in.assign(child.in.release());
  impl->out.assign(child.out.release());
  impl->err.assign(child.err.release());
  impl->watch_exit();
  impl->drain_err();
  impl_ = std::move(impl);
}

AsyncChild::~AsyncChild() {
  if (impl_) impl_->terminate();
}

pid_t AsyncChild::pid() const { return impl_->pid; }

bool AsyncChild::running() const { return !impl_->reaped; }

std::optional<int> AsyncChild::exit_status() const { return impl_->exit_status; }

std::string AsyncChild::stderr_tail() const { return impl_->err_tail; }

void AsyncChild::terminate() { impl_->terminate(); }

asio::awaitable<AsyncChild::LineRead> AsyncChild::read_line(Clock::time_point deadline, std::stop_token stop) {
  const std::shared_ptr<Impl> impl = impl_;  // the pending read keeps the state alive
  throw_if_stopped(stop);
  LineRead r;
  if (!impl->out.is_open()) {
    r.kind = LineRead::closed;
    co_return r;
  }
  const Abort abort(impl->out, deadline, stop);
  LineBuffer& lines = impl->out_lines;
  const auto handed_out = [](LineBuffer::Line line) {
    LineRead read;
    read.kind = line.kind == LineBuffer::Line::too_long ? LineRead::too_long : LineRead::line;
    read.text = std::move(line.text);
    return read;
  };
  for (;;) {
    if (std::optional<LineBuffer::Line> line = lines.next()) co_return handed_out(std::move(*line));
    if (impl->out_ended || !impl->out.is_open()) {
      if (std::optional<LineBuffer::Line> line = lines.last()) co_return handed_out(std::move(*line));
      r.kind = LineRead::closed;
      co_return r;
    }
    throw_if_stopped(stop);
    if (abort.timed_out() || Clock::now() >= deadline) {
      r.kind = LineRead::timed_out;
      co_return r;
    }
    const std::span<char> room = lines.prepare(READ_CHUNK);
    error_code ec;
    const std::size_t n = co_await impl->out.async_read_some(asio::buffer(room.data(), room.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
    lines.commit(n);
    if (ec == asio::error::operation_aborted) {
      throw_if_stopped(stop);
      if (abort.timed_out()) {
        r.kind = LineRead::timed_out;
        co_return r;
      }
      // Closed by terminate: whatever was read is dropped with the child.
      lines.clear();
      r.kind = LineRead::closed;
      co_return r;
    }
    if (ec) impl->out_ended = true;  // end of stream, or a read error
  }
}

asio::awaitable<AsyncChild::Write> AsyncChild::write_line(std::string_view line, Clock::time_point deadline,
                                                          std::stop_token stop) {
  const std::shared_ptr<Impl> impl = impl_;
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data += '\n';
  throw_if_stopped(stop);
  if (!impl->in.is_open()) co_return Write::closed;
  const Abort abort(impl->in, deadline, stop);
  std::size_t done = 0;
  while (done < data.size()) {
    if (!impl->in.is_open()) co_return Write::closed;
    ssize_t n = 0;
    {
      const SigpipeGuard guard;  // a child gone makes this EPIPE, not a signal to the agent
      n = ::write(impl->in.native_handle(), data.data() + done, data.size() - done);
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return Write::closed;
    // The pipe is full: wait until the child reads.
    throw_if_stopped(stop);
    if (abort.timed_out() || Clock::now() >= deadline) co_return Write::timed_out;
    error_code ec;
    co_await impl->in.async_wait(Descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
      throw_if_stopped(stop);
      if (abort.timed_out()) co_return Write::timed_out;
      co_return Write::closed;
    }
  }
  co_return Write::written;
}

}  // namespace tavio::process
