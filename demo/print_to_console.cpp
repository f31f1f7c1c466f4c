#include "demo/print_to_console.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/task.h"
#include "client/logger.h"
#include "client/processing_context.h"
#include "envelope/iterate.h"

namespace tovu::demo {

namespace {

// Printer tasks, started as messages come and no printer is free, up to a
// bound; a message waits for a free printer beyond it.
class Printers {
 public:
  Printers(std::shared_ptr<Logger> log, size_t max) : log_(std::move(log)), max_(max) {}
  Printers(const Printers&) = delete;
  Printers& operator=(const Printers&) = delete;
  ~Printers() { Join(); }

  // Hands the message to a printer, waiting for one while all are busy.
  void Print(envelope::MessagePtr m) {
    if (queue_.TrySend(m)) return;
    if (tasks_.size() < max_) tasks_.emplace_back([this] { Run(); });
    queue_.Send(std::move(m));
  }

  // Lets the printers finish what they hold and joins them; the first error
  // of a printer, or none.
  base::Error Join() {
    queue_.Close();
    for (auto& t : tasks_) t.Join();
    tasks_.clear();
    std::optional<base::Error> err = first_error_.TryRecv();
    return err ? *err : base::Error();
  }

 private:
  void Run() {
    while (std::optional<envelope::MessagePtr> m = queue_.Recv()) {
      const std::string type = (*m)->MsgType();
      base::Error err = envelope::ForEachChunkString(**m, [this, &type](std::string_view item) {
        log_->Noticef("print-to-console - %s: %s", type, item);
        return base::Error();
      });
      if (err) first_error_.TrySend(err);  // the buffer keeps the first
    }
  }

  const std::shared_ptr<Logger> log_;
  const size_t max_;
  const base::Chan<envelope::MessagePtr> queue_{0};  // hand-off to a waiting printer
  const base::Chan<base::Error> first_error_{1};
  std::vector<base::Task> tasks_;  // started and joined by the caller's task only
};

}  // namespace

base::Error PrintToConsoleConsumer::Process(const ActorProcessingContextPtr& apc) {
  Printers printers(apc->LocalLog, kMaxPrinters);
  for (const auto& input : apc->Request.Inputs) {
    auto env = apc->GetEnvelope(input.Name);
    base::Error err = env ? envelope::ForEachMessage(**env,
                                                     [&printers](const envelope::MessagePtr& m) {
                                                       printers.Print(m);
                                                       return base::Error();
                                                     })
                          : env.error();
    if (err) {
      printers.Join();
      return err;
    }
  }
  return printers.Join();
}

ActorServicePtr NewPrintToConsoleConsumer(const ActorPtr&) { return std::make_shared<PrintToConsoleConsumer>(); }

}  // namespace tovu::demo
