#pragma once

// One call from a page: the command is looked up, its arguments checked, and it runs on the main
// thread (synchronous rows), on the task pool (asynchronous rows), on a thread of its own (rows
// that may wait long) or starts on the main thread and answers later (deferred rows); the answer
// goes back through the reply, always on the main thread. An asynchronous command that finds no
// free worker within 20 s is answered with an error instead of waiting on.
//
//   dispatch_call(host, "main", "show_toast", args, Reply(reply, context));

#include <string>

#include <boost/json/value.hpp>
#include <webkit2/webkit2.h>

#include "desktop/core/commands.hpp"

namespace tovik_app {

struct Host;

// The page's pending promise; answered exactly once (an unanswered reply rejects on destruction).
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~Reply();
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&&) = delete;

  // Main thread only.
  void send(const CommandResult& result);

 private:
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

void dispatch_call(Host& host, std::string caller, const std::string& command, boost::json::value args, Reply reply);

}  // namespace tovik_app
