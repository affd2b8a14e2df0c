#include "core/runtime.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"

namespace orbitane {
namespace {
unsigned pick(unsigned v, unsigned dflt) { return v ? v : dflt; }
}  // namespace

Runtime::Runtime(Options o)
    : io_(std::make_unique<boost::asio::io_context>()),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_->get_executor())),
      blocking_(std::make_unique<boost::asio::thread_pool>(pick(o.blocking, 32))) {
  unsigned n = pick(o.workers, std::max(2u, std::thread::hardware_concurrency()));
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_->run();
          return;
        } catch (const std::exception& e) {
          // A task that throws must not take the worker with it.
          log::errf("[Runtime] task failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> f) {
  std::shared_lock lk(queue_mu_);
  if (accepting_) boost::asio::post(*io_, std::move(f));
}

void Runtime::spawn_blocking(std::function<void()> f) {
  std::shared_lock lk(queue_mu_);
  if (!accepting_) return;
  boost::asio::post(*blocking_, [f = std::move(f)] {
    try {
      f();
    } catch (const std::exception& e) {
      log::errf("[Runtime] blocking task failed: {}", e.what());
    }
  });
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> f) {
  std::shared_lock lk(queue_mu_);
  if (!accepting_) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(*io_, delay);
  timer->async_wait([timer, f = std::move(f)](const boost::system::error_code& ec) {
    if (!ec) f();
  });
}

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    {
      std::unique_lock lk(queue_mu_);
      accepting_ = false;
    }
    guard_.reset();
    io_->stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    blocking_->stop();
    blocking_->join();
    // A stopped pool keeps the tasks it never ran until it is destroyed; destroy them now, while
    // whoever waits on what they hold can still be released.
    blocking_.reset();
    io_.reset();
  });
}

}  // namespace orbitane
