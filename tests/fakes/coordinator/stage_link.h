#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "fakes/coordinator/stage_frame.h"
#include "fakes/coordinator/transport.h"

namespace fakes {

// The coordinator's side of one stage link ("/api/ai/shared/worker/<workerId>"): the provider sends
// "hello", the coordinator answers "welcome" and then sends stage requests, one frame per binary message.
// Replies are checked against the request they answer; a malformed frame is a violation.
class StageLink {
 public:
  using Violation = std::function<void(const std::string&)>;
  StageLink(std::shared_ptr<WsLink> link, Violation violation);

  const Received& request() const { return link_->request(); }
  std::string workerId() const;

  // Reads and checks the provider's "hello" (run by the coordinator before a test or script gets the link).
  core::Result<void> readHello(std::chrono::milliseconds timeout, const std::vector<std::string>& stageSha256);
  // The hello as received (an empty object before it came).
  const StageFrame& hello() const { return hello_; }
  // The runtime's description embedded in the hello.
  const nlohmann::ordered_json& runtimeInfo() const;

  void sendWelcome();
  // Sends one frame ("payloadBytes" is set to the payload's length).
  void send(nlohmann::ordered_json header, std::string_view payload = {});
  // Sends bytes as they are (malformed frames), as one binary message, or as a text message.
  void sendRaw(std::string bytes, bool binary = true);

  // The next frame from the provider, decoded strictly.
  core::Result<StageFrame> next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a request (an "id" is added when missing) and waits for the reply with that id, checking its
  // shape for the request's "op"; frames with other ids stay for next().
  core::Result<StageFrame> call(nlohmann::ordered_json header, std::string payload = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  core::Result<StageFrame> info(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  core::Result<StageFrame> tokenize(const std::string& text);
  core::Result<StageFrame> open(const std::string& session);
  core::Result<StageFrame> close(const std::string& session);
  // A first stage's step: token ids.
  core::Result<StageFrame> forwardTokens(const std::string& session, int64_t position, const std::vector<int64_t>& tokens);
  // A later stage's step: `rows` rows of the info's width, as little-endian float32.
  core::Result<StageFrame> forwardRows(const std::string& session, int64_t position, const std::vector<float>& values, int64_t rows);

  void closeLink(uint16_t code = 1000, std::string reason = {}) { link_->close(code, std::move(reason)); }
  void drop() { link_->drop(); }
  bool closed() const { return link_->closed(); }
  bool waitClosed(std::chrono::milliseconds timeout) const { return link_->waitClosed(timeout); }
  std::optional<uint16_t> closeCode() const { return link_->closeCode(); }
  // Waits `d`; false when the link closed first.
  bool pause(std::chrono::milliseconds d) const { return !link_->waitClosed(d); }

 private:
  core::Result<void> checkReply(const nlohmann::ordered_json& request, const StageFrame& reply);
  std::string fault(const std::string& what);

  std::shared_ptr<WsLink> link_;
  Violation violation_;
  StageFrame hello_{nlohmann::ordered_json::object(), {}};
  std::mutex mu_;
  std::deque<StageFrame> unclaimed_;
  uint64_t nextId_ = 1;
};

// Float values as the little-endian float32 rows of a stage payload.
std::string floatRows(const std::vector<float>& values);

}  // namespace fakes
