/*
 * Checks which self-descriptions of a stage validInfo accepts for a given Config. firstStage and
 * firstInfo build a pair that agrees, and the table applies a row's change to fresh copies of both
 * before comparing the verdict with the one the row expects. A row may alter the report, the
 * expectation or both. A second test moves the pair to the final layer range, where the start is
 * no longer 0.
 */
#include <gtest/gtest.h>

#include <functional>

#include "residentclient/probe.h"

namespace residentclient {
namespace {

const std::string kModel(64, 'd');

Config firstStage() {
  Config c;
  c.Stage = 0;
  c.Context = 512;
  c.Slots = 2;
  c.GPULayers = 999;
  c.ModelSHA256 = kModel;
  c.Start = 0;
  c.End = 48;
  c.Width = 5120;
  c.Final = false;
  return c;
}

// What a correct runtime answers for the first pinned stage, as decoded from its reply.
Header firstInfo() {
  // The numbers go through parseHeader instead of being set in C++, so validInfo sees them in the
  // form a decoded reply has. They agree with firstStage: layers 0 to 48, width 5120, 2 slots,
  // context 512.
  auto h = parseHeader(R"({"id":null,"ok":true,"payloadBytes":0,"runtime":"b10107-swarm1","modelSHA256":")" + kModel +
                       R"(","start":0,"end":48,"layers":48,"final":false,"width":5120,"vocab":151936,"slots":2,
                       "context":512,"fullGpuOffload":true,"executionDevice":"gpu"})");
  EXPECT_TRUE(h);
  // EXPECT_TRUE records a failure but does not leave the function, so the fallback keeps a failed
  // parse from being dereferenced.
  return h.value_or(Header{});
}

TEST(ResidentValidInfo, Table) {
  struct infoCase {
    const char* name;
    std::function<void(Header&, Config&)> change;
    bool valid;
  };
  // The layer count has to equal end minus start, so 47 is refused for 0 to 48. Slots and context
  // must match the Config exactly, and a value of the wrong JSON type is refused even when its
  // text reads the same, as with context "512".
  const infoCase cases[] = {
      {"as reported", [](Header&, Config&) {}, true},
      {"layers 47 for 0..48", [](Header& h, Config&) { h["layers"] = 47; }, false},
      {"width 16,385", [](Header& h, Config& c) { h["width"] = 16385; c.ModelSHA256 = ""; }, false},
      {"width 1.0", [](Header& h, Config& c) { h["width"] = Number{"1.0"}; c.ModelSHA256 = ""; }, false},
      {"vocab 0", [](Header& h, Config&) { h["vocab"] = 0; }, false},
      {"vocab 1,000,001", [](Header& h, Config&) { h["vocab"] = 1000001; }, false},
      {"slots 1 against 2", [](Header& h, Config&) { h["slots"] = 1; }, false},
      {"context 1024 against 512", [](Header& h, Config&) { h["context"] = 1024; }, false},
      {"context as text", [](Header& h, Config&) { h["context"] = "512"; }, false},
      {"final missing", [](Header& h, Config&) { h.erase("final"); }, false},
      {"final as text", [](Header& h, Config&) { h["final"] = "false"; }, false},
      {"model digest malformed", [](Header& h, Config& c) { h["modelSHA256"] = "abc"; c.ModelSHA256 = ""; }, false},
      {"start 0 for stage 1", [](Header&, Config& c) { c.Stage = 1; c.ModelSHA256 = ""; }, false},
      {"another runtime", [](Header& h, Config&) { h["runtime"] = "b10106"; }, false},
      {"another runtime, nothing pinned", [](Header& h, Config& c) { h["runtime"] = "b10106"; c.ModelSHA256 = ""; }, true},
      {"another model", [](Header&, Config& c) { c.ModelSHA256 = std::string(64, 'e'); }, false},
      {"another end", [](Header&, Config& c) { c.End = 47; }, false},
      {"another width", [](Header&, Config& c) { c.Width = 4096; }, false},
      {"final expected", [](Header&, Config& c) { c.Final = true; }, false},
      {"offload as text", [](Header& h, Config&) { h["fullGpuOffload"] = "true"; }, false},
      {"partial offload", [](Header& h, Config&) { h["fullGpuOffload"] = false; }, false},
      {"executing on cpu", [](Header& h, Config&) { h["executionDevice"] = "cpu"; }, false},
      {"cpu without gpu layers", [](Header& h, Config& c) {
         // Running on the CPU is acceptable once the Config asks for no GPU layers; with the 999
         // of firstStage the same device is refused in the row above.
         h["executionDevice"] = "cpu"; h["fullGpuOffload"] = false; c.GPULayers = 0; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are rebuilt for each row because change edits them in place; sharing them would carry
    // one row's damage into the next.
    Header info = firstInfo();
    Config config = firstStage();
    c.change(info, config);
    EXPECT_EQ(validInfo(info, config), c.valid);
  }
}

TEST(ResidentValidInfo, LaterFinalStage) {
  Header info = firstInfo();
  info["start"] = 48;
  info["end"] = 64;
  // The layer count follows the new range: 64 - 48 = 16.
  info["layers"] = 16;
  info["final"] = true;
  Config config = firstStage();
  config.Stage = 1;
  config.Start = 48;
  config.End = 64;
  config.Final = true;
  EXPECT_TRUE(validInfo(info, config));
  config.Stage = 0;
  EXPECT_FALSE(validInfo(info, config)) << "a stage that does not start at 0 is not stage 0";
}

}  // namespace
}  // namespace residentclient
