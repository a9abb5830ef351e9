#pragma once

// The one way the provider exchanges JSON with the coordinator (and with the local model server): a request
// with an optional bearer token, the first JSON value of a 2xx reply handed to a decoder, and the errors
// that callers branch on as typed values: a refused reply (CoordinatorHTTPError), any transport failure
// (connectionFailed()), a failure not worth retrying (PermanentConnectionError) and a failed model
// preparation (PreparationError). Every retry loop asks permanentConnectionFailure, so they all agree on
// which failures are final.
//
// Cancellation: the context bounds every exchange, and its end (Stop or a deadline) is reported as
// connectionFailed(), like any lost connection; a caller that must tell Stop apart checks its context.
// Thread-safe: each call owns its connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace provider {

// A reply outside 200-299. The error made from it carries this record (as<CoordinatorHTTPError>()).
struct CoordinatorHTTPError {
  int StatusCode = 0;
  std::string Message;  // the service's `error` text, or empty

  // "HTTP %d: %s", or "Coordinator HTTP %d" without a message.
  std::string text() const;
};
core::Error makeCoordinatorHTTPError(int status, std::string message);

// A failure after which retrying is pointless; its message is its text.
struct PermanentConnectionError {
  std::string message;
};
core::Error makePermanentConnectionError(std::string message);

// Marks a failure that happened while a model was being prepared, so that the caller can try the next
// model. It has the inner error's text, and the inner error stays reachable through it.
struct PreparationError {
  core::Error Err;
};
core::Error makePreparationError(core::Error inner);

// "Connection failed": what every transport failure of requestJSON becomes (no connection, TLS, a reply
// cut short, the context's deadline or cancellation). One value, so callers can test it with is().
const core::Error& connectionFailed();

// Whether retrying after `err` is pointless: a PermanentConnectionError anywhere on its wrap chain, or a
// CoordinatorHTTPError with a 4xx status other than 408, 425 and 429. `relaxed` also retries 403 (the
// collective tunnel, whose authorization can lag behind a fresh registration).
bool permanentConnectionFailure(const core::Error& err, bool relaxed = false);

// The value a request carries: none, or JSON. Objects assembled from names and values are given as
// nlohmann::json, whose objects keep their members sorted by name, the order in which they are sent;
// typed records are written with core::JsonWriter in their declared member order and given as text.
class RequestValue {
 public:
  RequestValue() = default;
  RequestValue(nlohmann::json assembled) : assembled_(std::move(assembled)) {}
  static RequestValue record(std::string json);

  // The body to send: empty without a value.
  core::Result<std::string> encode() const;

 private:
  std::optional<nlohmann::json> assembled_;
  std::optional<std::string> record_;
};

// Where a 2xx reply goes: given the exact text of the reply's first JSON value, it decodes what it
// declares and ignores other members; its error is the request's error. An empty function means no
// target: the body is read and dropped.
using ReplyTarget = std::function<core::Result<void>(std::string_view json)>;

// How much of a reply body is read: the JSON of a 2xx reply, and the error object of any other.
inline constexpr uint64_t kReplyReadLimit = 1 << 20;
inline constexpr uint64_t kErrorReadLimit = 4096;
// The longest `error` text taken from a failed reply; a longer one is dropped whole.
inline constexpr std::size_t kErrorTextLimit = 500;

// The time limit of a worker route call: connecting, sending and reading the reply.
inline constexpr std::chrono::milliseconds kWorkerCallLimit = std::chrono::seconds(15);

// One JSON exchange. Sends `value` with Content-Type "application/json" (always) and, when `token` is
// not empty, "Authorization: Bearer <token>". Redirects are not followed: a 3xx is the final reply. Only
// the context limits the time. A malformed method or URL gives the request builder's error; every
// transport failure gives connectionFailed(); a reply outside 200-299 gives a CoordinatorHTTPError, also
// when its body fails after the head (the error text is then lost unless it had arrived whole). The body
// is read only up to the end of its first JSON value (within the read limit): what follows, a connection
// cut after it or one held open, does not matter.
core::Result<void> requestJSON(const core::Context& ctx, const std::string& method, const std::string& url,
                               const std::string& token, const RequestValue& value, const ReplyTarget& target);

// A coordinator worker route: POST to origin + "/api/ai/worker/" + route with the provider token, under
// a deadline of `limit` derived from `ctx`.
core::Result<void> api(const core::Context& ctx, const std::string& origin, const std::string& token,
                       const std::string& route, const RequestValue& value, const ReplyTarget& target,
                       std::chrono::milliseconds limit = kWorkerCallLimit);

}  // namespace provider
