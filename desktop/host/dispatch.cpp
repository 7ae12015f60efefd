/*
 * Carries one page call from its name to its answer: find_command picks the row, read_args turns
 * the page's JSON into checked arguments, and the row's mode decides where the command runs. The
 * Reply moves along that path and is closed by its first send. Sync rows answer before
 * dispatch_call returns; the other modes share the Reply with a later callback, which posts the
 * send to the main thread.
 */
#include "desktop/host/dispatch.hpp"

#include <memory>
#include <thread>

#include <boost/json/serialize.hpp>

#include "desktop/host/command_table.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/main_thread.hpp"

namespace tovik_app {
namespace {

// How long an asynchronous command may wait for a free worker before it is answered "busy".
constexpr std::chrono::seconds command_queue_patience{20};

std::string command_busy(std::string_view command) {
  return std::string(command) + ": the host is busy with other commands; try again";
}

}  // namespace

// Takes over the caller's reference to the reply, which send or the destructor releases, but adds
// its own to the context, since an answer may come long after the caller has returned.
Reply::Reply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(reply), context_(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr) {}

// Leaves the source with null pointers, so its destructor neither rejects the promise nor releases
// a reference twice.
Reply::Reply(Reply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

Reply::~Reply() {
  if (reply_ != nullptr) {
    webkit_script_message_reply_return_error_message(reply_, "the host dropped the call");
    webkit_script_message_reply_unref(reply_);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

void Reply::send(const CommandResult& result) {
  if (reply_ == nullptr) return;
  if (result) {
    const std::string json = boost::json::serialize(*result);
    // The page receives JSON text in a string, so a null result arrives as the text null.
    JSCValue* value = jsc_value_new_string(context_, json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply_, result.error().c_str());
  }
  webkit_script_message_reply_unref(reply_);
  reply_ = nullptr;
}

void dispatch_call(Host& host, std::string caller, const std::string& command, boost::json::value arguments,
                   Reply reply) {
  const Command* row = find_command(command);
  if (row == nullptr) {
    reply.send(std::unexpected(refusal_for_unknown(command)));
    return;
  }
  auto args = read_args(row->name, row->args, arguments);
  if (!args) {
    reply.send(std::unexpected(args.error()));
    return;
  }
  switch (row->mode) {
    case Mode::sync: {
      Call call{host, std::move(caller)};
      reply.send(row->run(*args, call));
      return;
    }
    case Mode::deferred: {
      // A Reply cannot be copied but a std::function's target must be, so the callbacks hold it
      // through a shared_ptr.
      auto pending = std::make_shared<Reply>(std::move(reply));
      Call call{host, std::move(caller)};
      row->begin(*args, call, [pending](CommandResult result) {
        post_to_main([pending, result = std::move(result)] { pending->send(result); });
      });
      return;
    }
    case Mode::async: {
      auto pending = std::make_shared<Reply>(std::move(reply));
      const std::string name(row->name);
      // The closure owns the arguments and the caller because dispatch_call returns before it
      // runs. The row lives in the static table; host must outlive the work.
      host.pool.post(
          [&host, row, args = std::move(*args), caller = std::move(caller), pending]() mutable {
            Call call{host, std::move(caller)};
            auto result = std::make_shared<CommandResult>(row->run(args, call));
            post_to_main([pending = std::move(pending), result] { pending->send(*result); });
          },
          [pending, name] {
            post_to_main([pending, name] { pending->send(std::unexpected(command_busy(name))); });
          },
          command_queue_patience);
      return;
    }
    case Mode::own_thread: {
      auto pending = std::make_shared<Reply>(std::move(reply));
      std::thread([&host, row, args = std::move(*args), caller = std::move(caller), pending]() mutable {
        Call call{host, std::move(caller)};
        auto result = std::make_shared<CommandResult>(row->run(args, call));
        post_to_main([pending = std::move(pending), result] { pending->send(*result); });
      }).detach();
      return;
    }
  }
}

}  // namespace tovik_app
