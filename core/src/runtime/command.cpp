#include "runtime/command.hpp"

#include <array>

#include "socket/options.hpp"

namespace tarnel {
namespace {

constexpr std::string_view sender_form = "Sender { .. }";
constexpr std::string_view receiver_form = "Receiver { .. }";

/// Adds every field but `reply_tx`.
struct FieldWriter {
  DebugStruct& form;

  template <class Other>
  void operator()(const Other& command) const {
    if constexpr (requires { command.endpoint; }) form.field("endpoint", command.endpoint);
    if constexpr (requires { command.option; }) form.field("option", command.option);
    if constexpr (requires { command.pipe_id; }) form.field("pipe_id", command.pipe_id);
    if constexpr (requires { command.msg; }) form.field("msg", command.msg);
    if constexpr (requires { command.messages; }) form.field("messages", command.messages.size());
    if constexpr (requires { command.monitor_tx; }) form.verbatim("monitor_tx", sender_form);
  }

  void operator()(const UserSetOpt& command) const {
    const std::vector<std::uint8_t> bytes(command.value.begin(), command.value.end());
    form.field("option", command.option)
        .verbatim("value", command.option == option::PLAIN_PASSWORD
                               ? "<redacted>"
                               : fmt::format("[{}]", fmt::join(bytes, ", ")));
  }

  void operator()(const AttachPipe& command) const {
    form.verbatim("rx_from_core", receiver_form)
        .verbatim("tx_to_core", sender_form)
        .field("pipe_read_id", command.pipe_read_id)
        .field("pipe_write_id", command.pipe_write_id);
  }

  void operator()(const ScaInitializePipes& command) const {
    form.field("sca_handle_id", command.sca_handle_id)
        .verbatim("rx_from_core", receiver_form)
        .field("core_pipe_read_id_for_incoming_routing",
               command.core_pipe_read_id_for_incoming_routing);
  }
};

}  // namespace

std::string_view variant_name(const Command& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<Command>> names{
      "UserBind", "UserConnect",         "UserDisconnect",   "UserUnbind",  "UserSend",
      "UserRecv", "UserSetOpt",          "UserGetOpt",       "UserMonitor", "UserClose",
      "Stop",     "PipeMessageReceived", "PipeClosedByPeer", "AttachPipe",  "ScaInitializePipes"};
  return names[command.index()];
}

std::string debug(const Command& command) {
  DebugStruct form(variant_name(command));
  std::visit(FieldWriter{form}, command);
  const auto has_reply = [](const auto& variant) { return requires { variant.reply_tx; }; };
  if (std::visit(has_reply, command)) form.verbatim("reply_tx", sender_form);
  return form.finish();
}

}  // namespace tarnel
