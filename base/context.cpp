#include "base/context.h"

#include <cassert>

#include "base/timer.h"

namespace tovu::base {

Context::Context(Private, ContextPtr parent, std::optional<TimePoint> deadline)
    : can_end_(parent != nullptr), parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  uint64_t hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = parent_hook_;
  }
  // A child dropped without being cancelled still leaves its parent.
  if (hook != 0) parent_->RemoveHook(hook);
  // timer_ goes with the members: it stops and waits for a running callback,
  // which only holds a weak reference to this context.
}

ContextPtr Context::Background() {
  // Never destroyed, so it stays usable while the process exits.
  static const ContextPtr* background = new ContextPtr(std::make_shared<Context>(Private{}, nullptr, std::nullopt));
  return *background;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Error Context::Cause() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cause_;
}

uint64_t Context::AddHook(Hook hook) {
  if (!can_end_) return 0;
  Error err, cause;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) {
      uint64_t id = next_hook_++;
      hooks_.emplace(id, std::move(hook));
      return id;
    }
    err = err_;
    cause = cause_;
  }
  hook(err, cause);
  return 0;
}

bool Context::RemoveHook(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  return hooks_.erase(id) > 0;
}

void Context::End(Error err, Error cause) {
  std::map<uint64_t, Hook> hooks;
  uint64_t parent_hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    err_ = err;
    cause_ = cause ? cause : err;
    cause = cause_;
    hooks.swap(hooks_);
    parent_hook = parent_hook_;
    parent_hook_ = 0;
  }
  done_.Close();
  if (timer_) timer_->Stop();  // never waits: End may run on the timer's own callback
  for (auto& [id, hook] : hooks) hook(err, cause);
  if (parent_hook != 0) parent_->RemoveHook(parent_hook);
}

ContextPtr Context::MakeChild(const ContextPtr& parent, std::optional<TimePoint> deadline,
                              std::function<void(const ContextPtr&)> before_link) {
  assert(parent && "a context needs a parent; use Context::Background()");
  auto ctx = std::make_shared<Context>(Private{}, parent, deadline);
  if (before_link) before_link(ctx);
  std::weak_ptr<Context> weak = ctx;
  uint64_t hook = parent->AddHook([weak](const Error& err, const Error& cause) {
    if (auto child = weak.lock()) child->End(err, cause);
  });
  if (hook != 0) {
    std::lock_guard<std::mutex> lock(ctx->mu_);
    if (!ctx->err_) ctx->parent_hook_ = hook;
  }
  return ctx;
}

std::pair<ContextPtr, CancelCauseFunc> WithCancelCause(const ContextPtr& parent) {
  ContextPtr ctx = Context::MakeChild(parent, parent->Deadline(), nullptr);
  return {ctx, [ctx](Error cause) { ctx->End(ErrCanceled, cause ? cause : ErrCanceled); }};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(nullptr); }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  if (auto earlier = parent->Deadline(); earlier && *earlier <= deadline) return WithCancel(parent);
  ContextPtr ctx = Context::MakeChild(parent, deadline, [](const ContextPtr& c) {
    // Made before the context is linked to its parent, which may end it at
    // once from another thread.
    std::weak_ptr<Context> weak = c;
    c->timer_ = std::make_unique<Timer>([weak] {
      if (auto live = weak.lock()) live->End(ErrDeadlineExceeded, nullptr);
    });
  });
  if (deadline <= Clock::now()) {
    ctx->End(ErrDeadlineExceeded, nullptr);
  } else {
    // Armed under the context's lock, so an End that comes first keeps it
    // unarmed and one that comes later stops it.
    std::lock_guard<std::mutex> lock(ctx->mu_);
    if (!ctx->err_) ctx->timer_->ResetAt(deadline);
  }
  return {ctx, [ctx] { ctx->End(ErrCanceled, nullptr); }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn) {
  if (!ctx->can_end_) return [] { return true; };  // never ends: fn never runs
  uint64_t id = ctx->AddHook([fn = std::move(fn)](const Error&, const Error&) { fn(); });
  if (id == 0) return [] { return false; };  // ran already
  std::weak_ptr<Context> weak = ctx;
  return [weak, id] {
    auto live = weak.lock();
    return live && live->RemoveHook(id);
  };
}

}  // namespace tovu::base
