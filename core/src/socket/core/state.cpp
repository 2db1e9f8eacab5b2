/*
 * Holds the bookkeeping behind a socket: endpoint records by key, pipes by id, and the backoff of
 * each URI. A connection is spread over three maps, which `add_connection` fills together; removal
 * is split between `take_endpoint` for the record and `remove_pipe_state` for the rest. There is
 * no locking here, so callers hold the core's lock.
 */
#include "socket/core/state.hpp"

#include <algorithm>
#include <limits>

#include "log/log.hpp"

namespace tarnel {
namespace {

constexpr std::string_view log_target = "tarnel::socket::core::state";

}  // namespace

Duration ReconnectState::on_connection_failure(Duration base, Duration max) {
  // The delay doubles with each earlier failure: a base of 100ms gives 100, 200, 400 and then
  // 800ms, which a maximum of 500ms cuts to 500. Capping the shift at 31 keeps the factor within
  // 64 bits.
  const std::int64_t factor = std::int64_t{1} << std::min(attempt_count, 31U);
  // Dividing first avoids an overflow in the product. A `max` of zero means no upper limit.
  Duration delay = base > Duration::max() / factor ? Duration::max() : base * factor;
  if (max != 0s) delay = std::min(delay, max);
  if (attempt_count != std::numeric_limits<std::uint32_t>::max()) ++attempt_count;
  ++owed_attempts;
  next_attempt_time = deadline_after(delay);
  return delay;
}

void CoreState::send_monitor_event(SocketEvent event) const {
  if (offer(monitor_tx, std::move(event))) return;
  TARNEL_WARN("Failed to send event to monitor channel (full or closed)")
      .with("socket_handle", handle);
}

const EndpointInfo* CoreState::find_endpoint(const std::string& key) const {
  const auto found = endpoints.find(key);
  return found == endpoints.end() ? nullptr : &found->second;
}

const EndpointInfo* CoreState::find_connection(PipeId pipe_read_id) const {
  const auto key = pipe_read_id_to_endpoint_uri.find(pipe_read_id);
  const auto* record =
      key == pipe_read_id_to_endpoint_uri.end() ? nullptr : find_endpoint(key->second);
  // A mapping can outlive its record. If pipe 7 maps to a key whose record was replaced by one
  // reading from pipe 9, looking up 7 must give null and not the newcomer.
  return record && record->pipe_ids && record->pipe_ids->read == pipe_read_id ? record : nullptr;
}

EndpointInfo* CoreState::find_connection(PipeId pipe_read_id) {
  return const_cast<EndpointInfo*>(std::as_const(*this).find_connection(pipe_read_id));
}

void CoreState::add_connection(const std::string& key, EndpointInfo record,
                               async::SendingEnd pipe) {
  // The ids are read before `record` is moved in the last step. `pipe_ids` must be set.
  pipes_tx.insert_or_assign(record.pipe_ids->write, std::move(pipe));
  pipe_read_id_to_endpoint_uri.insert_or_assign(record.pipe_ids->read, key);
  endpoints.insert_or_assign(key, std::move(record));
}

void CoreState::add_listener(EndpointInfo record) {
  const std::string uri = record.endpoint_uri;
  // A connection that already holds this key moves to a spare one, since listeners are looked up
  // by their URI. Its pipe mapping moves along, or `find_connection` would land on the listener.
  if (auto connection = take_endpoint(uri)) {
    const std::string key = connection->spare_key();
    pipe_read_id_to_endpoint_uri.insert_or_assign(connection->pipe_ids->read, key);
    endpoints.emplace(key, std::move(*connection));
  }
  endpoints.emplace(uri, std::move(record));
}

std::optional<EndpointInfo> CoreState::take_endpoint(const std::string& key) {
  // The pipe maps are left alone; clearing them is up to `remove_pipe_state`.
  auto node = endpoints.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool CoreState::remove_pipe_state(PipeIds pipe_ids) {
  const bool had_sender = pipes_tx.erase(pipe_ids.write) != 0;
  if (had_sender) {
    TARNEL_TRACE("CoreState: Removed pipe sender")
        .with("core_handle", handle, "pipe_id", pipe_ids.write);
  }
  const auto reader = pipe_reader_task_handles.extract(pipe_ids.read);
  if (!reader.empty()) {
    TARNEL_TRACE("CoreState: Aborting pipe reader task")
        .with("core_handle", handle, "pipe_id", pipe_ids.read);
    // The messages it has taken whole are handed on or dropped with a warning, as a session's are.
    reader.mapped().stop.cancel();
    TARNEL_TRACE("CoreState: Removed pipe reader task handle")
        .with("core_handle", handle, "pipe_id", pipe_ids.read);
  }
  const bool had_mapping = pipe_read_id_to_endpoint_uri.erase(pipe_ids.read) != 0;
  if (had_mapping) {
    TARNEL_TRACE("CoreState: Removed pipe_read_id_to_endpoint_uri mapping")
        .with("core_handle", handle, "pipe_id", pipe_ids.read);
  }
  // True if any of the three parts was still there, so a second call for the same pipes gives
  // false.
  return had_sender || !reader.empty() || had_mapping;
}

}  // namespace tarnel
