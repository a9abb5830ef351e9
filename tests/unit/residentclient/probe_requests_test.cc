/*
 * Pins down the exact conversation startupProbe holds with a stage. RecordingStage stores the
 * requests it receives and answers them as a working runtime for its layer range would, so the
 * tests can compare operations, headers and payload bytes afterwards. A first stage is probed with
 * a token and a later one with a row of floats. When the description does not fit the Config, the
 * probe must end after its first request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "residentclient/errors.h"
#include "residentclient/probe.h"

namespace residentclient {
namespace {

// Small enough to check a whole row by hand: 8 floats of 4 bytes make 32 bytes.
constexpr int64_t kWidth = 8;
constexpr int64_t kVocab = 1000;

// A stage that records every request and answers as a correct runtime for the given layer range would.
class RecordingStage : public StageProcess {
 public:
  RecordingStage(int64_t start, int64_t end, bool final) : start_(start), end_(end), final_(final) {}

  void close() override {}
  core::Event& done() override { return done_; }
  core::Result<Frame> request(const core::Context&, const Header& header, std::string_view payload) override {
    // Header and payload are copied because both parameters belong to the caller, and the payload
    // is a view whose bytes may be gone when the test reads the record.
    requests.push_back({header, std::string(payload)});
    std::string_view op = text(header, "op");
    Header reply = {{"ok", true}, {"payloadBytes", 0}};
    if (op == "info") {
      // The fields answer configFor called with the same range and final flag; layers is derived,
      // for example 64 - 48 = 16.
      reply.insert({{"runtime", "b10107-swarm1"}, {"modelSHA256", std::string(64, 'd')}, {"start", start_},
                    {"end", end_}, {"layers", end_ - start_}, {"final", final_}, {"width", kWidth},
                    {"vocab", kVocab}, {"slots", 2}, {"context", 512}, {"fullGpuOffload", true},
                    {"executionDevice", "gpu"}});
    } else if (op == "tokenize") {
      // Three different tokens, so that a forward request holding just 17 proves the probe took
      // the first and not the whole list.
      reply["tokens"] = Array{17, 4, 99};
    } else if (op == "forward") {
      // One position has been consumed, counted from the 0 the probe sends.
      reply["position"] = 1;
      if (final_) {
        reply.insert({{"kind", "token"}, {"token", 5}, {"eog", false}, {"pieceHex", "4869"}});
      } else {
        // A stage that is not final hands on hidden values: one row of kWidth floats, here 32 zero
        // bytes. The final stage answers with a token instead.
        reply.insert({{"kind", "hidden"}, {"width", kWidth}, {"count", 1}});
        return Frame{reply, Bytes(std::string(kWidth * 4, '\0'))};
      }
    }
    return Frame{reply, Bytes()};
  }

  struct RecordedRequest {
    Header header;
    std::string payload;
  };
  std::vector<RecordedRequest> requests;

 private:
  int64_t start_, end_;
  bool final_;
  core::Event done_;
};

Config configFor(int64_t stage, int64_t start, int64_t end, bool final) {
  Config c;
  c.Stage = stage;
  c.Context = 512;
  c.Slots = 2;
  c.GPULayers = 999;
  c.ModelSHA256 = std::string(64, 'd');
  c.Start = start;
  c.End = end;
  c.Width = kWidth;
  c.Final = final;
  return c;
}

// Reduces the record to its operation names, so a test can compare the order of the requests in
// one step.
std::vector<std::string> ops(const RecordingStage& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests) out.emplace_back(text(r.header, "op"));
  return out;
}

TEST(ResidentStartupProbeRequests, FirstStageForwardsTheFirstTokenOfHello) {
  RecordingStage stage(0, 48, false);
  auto info = startupProbe(core::Context::background(), stage, configFor(0, 0, 48, false));
  ASSERT_TRUE(info) << info.error().message();
  // Checked before the requests are indexed below. If the count were wrong, the indexes would
  // point at other operations.
  EXPECT_EQ(ops(stage), (std::vector<std::string>{"info", "open", "tokenize", "forward", "close"}));
  EXPECT_EQ(stage.requests[1].header, (Header{{"op", "open"}, {"session", "startup_probe"}}));
  EXPECT_EQ(stage.requests[2].header, (Header{{"op", "tokenize"}, {"text", "Hello."}}));
  EXPECT_EQ(stage.requests[3].header,
            (Header{{"op", "forward"}, {"session", "startup_probe"}, {"position", 0}, {"tokens", Array{17}}}));
  EXPECT_EQ(stage.requests[3].payload, "");
  EXPECT_EQ(stage.requests[4].header, (Header{{"op", "close"}, {"session", "startup_probe"}}));
  // The stub adds no id to its reply, so finding one here would mean that startupProbe had changed
  // the header it returns.
  EXPECT_EQ(lookup(*info, "id"), nullptr) << "the description comes back as the stage gave it";
  EXPECT_EQ(integer(*info, "vocab", 0, kVocab), kVocab);
}

TEST(ResidentStartupProbeRequests, LaterStageForwardsOneSineRow) {
  RecordingStage stage(48, 64, true);
  auto info = startupProbe(core::Context::background(), stage, configFor(1, 48, 64, true));
  ASSERT_TRUE(info) << info.error().message();
  // There is no tokenize step: a stage that starts at layer 48 takes hidden values, not tokens.
  EXPECT_EQ(ops(stage), (std::vector<std::string>{"info", "open", "forward", "close"}));
  EXPECT_EQ(stage.requests[2].header,
            (Header{{"op", "forward"}, {"session", "startup_probe"}, {"position", 0}, {"count", 1}}));
  const std::string& row = stage.requests[2].payload;
  // Asserted, not merely expected, because the loop below reads kWidth * 4 bytes from the row.
  ASSERT_EQ(row.size(), std::size_t(kWidth) * 4);
  for (int64_t i = 0; i < kWidth; ++i) {
    float value;
    // Copied out because the string's bytes need not be aligned for a float.
    std::memcpy(&value, row.data() + i * 4, 4);
    // The comparison is exact, so the order of the arithmetic matters: sine and scaling run in
    // double and the result is narrowed once at the end. The first value is sin(1) * 0.01, about
    // 0.0084.
    EXPECT_EQ(value, static_cast<float>(std::sin(double(i + 1)) * 0.01)) << i;
  }
}

TEST(ResidentStartupProbeRequests, AMismatchedDescriptionStopsBeforeAnythingRuns) {
  RecordingStage stage(0, 48, false);
  // The Config expects the range to end at 47 while the stage reports 48. No session is opened, so
  // there is none to close either.
  auto info = startupProbe(core::Context::background(), stage, configFor(0, 0, 47, false));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is(nativeStageMismatch()));
  EXPECT_EQ(ops(stage), (std::vector<std::string>{"info"}));
}

}  // namespace
}  // namespace residentclient
