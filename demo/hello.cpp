/*
 * Greets the items of an input envelope while a second task sends the output. Process opens the
 * output builder, starts the sender on it and lets Greet fill it. Closing the builder marks the
 * end of the output, after which the sender's result arrives over a channel.
 */
#include "demo/hello.h"

#include <memory>
#include <optional>
#include <string_view>

#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"
#include "client/processing_context.h"
#include "envelope/builder.h"
#include "envelope/chunk_writer.h"
#include "envelope/iterate.h"

namespace tovu::demo {

namespace {

// Adds to `out` one message per message of `in`, with every item greeted.
base::Error Greet(envelope::Envelope& in, envelope::Builder& out) {
  return envelope::ForEachMessage(in, [&out](const envelope::MessagePtr& m) -> base::Error {
    auto made = envelope::NewMessageChunkWriter(m->MsgType());
    if (!made) return made.error();
    auto& [greeting, writer] = *made;
    if (base::Error err = out.Add(greeting)) return err;
    base::Error err = envelope::ForEachChunkString(*m, [&writer](std::string_view item) {
      return writer->WriteString(base::Sprintf("Hello %s", item));
    });
    if (err) return err;
    return writer->Close();
  });
}

}  // namespace

base::Error HelloWorker::Process(const ActorProcessingContextPtr& apc) {
  auto in = apc->GetEnvelope("default");
  if (!in) return in.error();
  auto opened = envelope::NewOpenedEnvelope();
  if (!opened) return opened.error();
  std::shared_ptr<envelope::Builder> out = *opened;

  const base::Chan<base::Error> sent(1);  // room for the one result: the task always ends
  base::Task sender([apc, out, sent] { sent.Send(apc->Send("default", *out)); });

  if (base::Error err = Greet(**in, *out)) {
    // Ends the unfinished output with the error, so the sender does not wait for messages that
    // will not come.
    out->CloseWithError(err);
    return err;
  }
  if (base::Error err = out->Close()) return err;
  std::optional<base::Error> result = sent.Recv();
  // The first test asks whether a value arrived, the second whether it is an error; a null error
  // means the send succeeded.
  if (result && *result) return base::Errorf("could not send the envelope: %s", *result);
  return nullptr;
}

ActorServicePtr NewHelloWorker(const ActorPtr&) { return std::make_shared<HelloWorker>(); }

}  // namespace tovu::demo
