// The client of one service: a class over api::ServiceClientBase with one
// method per request/reply, publish or streamed method, and the subject and
// three subscription forms (synchronous, callback, channel) per event. The
// subjects come from the nrpc options of the schema: the service subject and
// its parameter (held by the client), the method subject and its parameters
// (arguments of each call).
#include <string>
#include <vector>

#include "codegen/model.h"
#include "codegen/printer.h"

namespace tovu::codegen {

namespace {


// "a, b, c", the items joined.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The declaration head and its parameters, on one line when it fits in 120
// columns with the indentation of a member, else with the parameters on a
// continuation line, or one a line when they do not fit on one either.
void Signature(Printer& p, const std::string& head, const std::vector<std::string>& params) {
  const std::string one = head + "(" + Join(params) + ") const {";
  if (one.size() + 2 <= 120 || params.empty()) {
    p.Line(one);
    return;
  }
  p.Line(head + "(");
  const std::string rest = "    " + Join(params) + ") const {";
  if (rest.size() + 2 <= 120) {
    p.Line(rest);
    return;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    p.Line("    " + params[i] + (i + 1 < params.size() ? "," : ") const {"));
  }
}

// A return statement of a member's body: `head` and `rest` on one line when
// it fits in 120 columns, else `rest` on a continuation line.
void Return(Printer& p, const std::string& head, const std::string& rest) {
  if (5 + head.size() + rest.size() <= 120) {
    p.Line("  " + head + " " + rest);
    return;
  }
  p.Line("  " + head);
  p.Line("      " + rest);
}

struct Subject {
  std::string tokens;   // the nrpc::SubjectPart list, without braces
  std::string comment;  // "tovu.default.director.log.<actorID>"
  std::vector<std::string> params;  // "std::string_view actorID", ...
  std::vector<std::string> names;   // "actorID", ...
};

Subject MethodSubjectOf(const FileModel& f, const Service& s, const Method& m) {
  Subject out;
  std::vector<std::string> tokens;
  out.comment = f.package_subject + "." + s.subject;
  if (!s.subject_param.empty()) {
    tokens.push_back("nrpc::Param(SvcParam" + s.subject_param + ")");
    out.comment += ".<" + s.subject_param + ">";
  }
  tokens.push_back("nrpc::Fixed(" + CppString(m.subject) + ")");
  out.comment += "." + m.subject;
  for (const std::string& param : m.params) {
    tokens.push_back("nrpc::Param(" + param + ")");
    out.comment += ".<" + param + ">";
    out.params.push_back("std::string_view " + param);
    out.names.push_back(param);
  }
  out.tokens = Join(tokens);
  return out;
}

void EmitMethod(const FileModel& f, const Service& s, const Method& m, Printer& p) {
  const Subject subj = MethodSubjectOf(f, s, m);
  const std::string req = m.request.empty() ? "nrpc::Void()" : "req";
  const std::string subject = "MethodSubject({" + subj.tokens + "})";
  std::vector<std::string> params;
  if (m.kind == MethodKind::kStream) params.push_back("base::ContextPtr ctx");
  params.insert(params.end(), subj.params.begin(), subj.params.end());
  if (!m.request.empty()) params.push_back("const " + m.request + "& req");
  Vars vars = {{"name", m.name}, {"rep", m.reply}, {"subject", subject}, {"req", req}};
  p.Line("");
  switch (m.kind) {
    case MethodKind::kCall:
      p.Line("// " + subj.comment);
      Signature(p, "base::Result<" + m.reply + "> " + m.name, params);
      Return(p, Printer::Substitute("return CallFor<$rep$>(\"$name$\",", vars), subject + ", " + req + ");");
      break;
    case MethodKind::kVoid:
      p.Line("// " + subj.comment);
      Signature(p, "base::Error " + m.name, params);
      Return(p, Printer::Substitute("return CallVoid(\"$name$\",", vars), subject + ", " + req + ");");
      break;
    case MethodKind::kPublish:
      p.Line("// " + subj.comment + ", published without reply.");
      Signature(p, "base::Error " + m.name, params);
      Return(p, Printer::Substitute("return PublishFor(\"$name$\",", vars), subject + ", " + req + ");");
      break;
    case MethodKind::kStream:
      p.Line("// " + subj.comment + ", streamed.");
      params.push_back("const StreamCallback<" + m.reply + ">& cb");
      Signature(p, "base::Error " + m.name, params);
      Return(p, Printer::Substitute("return StreamFor<$rep$>(std::move(ctx), \"$name$\",", vars),
             subject + ", " + req + ", cb);");
      break;
    case MethodKind::kEvent: {
      const std::string base = m.name + "Base(" + Join(subj.names) + ")";
      const std::string what = CppString(s.client_class + "." + m.name + "Subscribe");
      Vars ev = {{"name", m.name}, {"rep", m.reply}, {"base", base}};
      p.Line("// ---- $name$ events: " + subj.comment, ev);
      Signature(p, "base::Result<std::string> " + m.name + "Subject", subj.params);
      p.Line("  return EventSubject($base$, Encoding());", ev);
      p.Line("}");
      Signature(p, "base::Result<" + s.name + m.name + "Subscription> " + m.name + "SubscribeSync", subj.params);
      p.Line("  return SubscribeSyncFor<$rep$>($base$);", ev);
      p.Line("}");
      std::vector<std::string> with_handler = subj.params;
      with_handler.push_back("EventHandler<" + m.reply + "> handler");
      Signature(p, "base::Result<nrpc::SubscriptionPtr> " + m.name + "Subscribe", with_handler);
      Return(p, Printer::Substitute("return SubscribeFor<$rep$>($base$,", ev), what + ", std::move(handler));");
      p.Line("}");
      Signature(p, "base::Result<EventChan<" + m.reply + ">> " + m.name + "SubscribeChan", subj.params);
      Return(p, Printer::Substitute("return SubscribeChanFor<$rep$>($base$,", ev), what + ");");
      break;
    }
  }
  p.Line("}");
}

}  // namespace

std::string EmitServiceClient(const FileModel& f, const Service& s) {
  Printer p;
  const std::string ns(f.config->cpp_namespace);
  p.Line("// Generated by protoc-gen-tovu from $file$. Do not edit.", {{"file", f.file->name()}});
  p.Line("//");
  p.Comment(s.client_class + ": the client of the service " + s.name + "." +
                 (s.comment.empty() ? "" : " " + s.comment));
  p.Lines(R"(//
// Thread safety: see api/service_core.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/service_core.h")");
  p.Line("#include \"$h$\"", {{"h", f.header_path}});
  for (const std::string& h : f.imports) p.Line("#include \"$h$\"", {{"h", h}});
  for (std::string_view h : f.config->client_includes) p.Line("#include \"$h$\"", {{"h", std::string(h)}});
  p.Line("");
  p.Line("namespace $ns$ {", {{"ns", ns}});
  p.Line("");

  bool any_event = false;
  for (const Method& m : s.methods) {
    if (m.kind != MethodKind::kEvent) continue;
    if (!any_event) p.Line("// The synchronous event subscriptions.");
    any_event = true;
    p.Line("using $sub$ = EventSubscription<$rep$>;", {{"sub", s.name + m.name + "Subscription"}, {"rep", m.reply}});
  }
  if (any_event) p.Line("");

  const Vars vars = {{"cls", s.client_class},
                     {"name", s.name},
                     {"param", s.subject_param},
                     {"subject", CppString(s.subject)},
                     {"pkg", std::string(f.config->client_pkg_subject)},
                     {"metrics", std::string(f.config->client_metrics)}};
  p.Line("class $cls$ : public ServiceClientBase {", vars);
  p.Line(" public:");
  if (s.subject_param.empty()) {
    p.Lines(R"(  explicit $cls$(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string($pkg$),
      std::string subject = $subject$)
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), $metrics$("$name$")) {}
)",
            vars);
  } else {
    p.Lines(R"(  $cls$(nrpc::NatsConnPtr nc, std::string $param$, std::string pkg_subject = std::string($pkg$),
      std::string subject = $subject$)
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), $metrics$("$name$")),
        SvcParam$param$(std::move($param$)) {}

  // The service subject's parameter $param$; checked at each call.
  std::string SvcParam$param$;
)",
            vars);
  }
  p.Indent();
  for (const Method& m : s.methods) EmitMethod(f, s, m, p);
  p.Outdent();
  if (any_event) {
    p.Line("");
    p.Line(" private:");
    p.Indent();
    for (const Method& m : s.methods) {
      if (m.kind != MethodKind::kEvent) continue;
      const Subject subj = MethodSubjectOf(f, s, m);
      Signature(p, "base::Result<std::string> " + m.name + "Base", subj.params);
      p.Line("  return MethodSubject({" + subj.tokens + "});");
      p.Line("}");
    }
    p.Outdent();
  }
  p.Line("};");
  p.Line("");
  p.Line("}  // namespace $ns$", {{"ns", ns}});
  return p.str();
}

}  // namespace tovu::codegen
