/*
 * Turns a configured fake coordinator into a running demo from a JSON description on disk.
 * loadDevnetData reads that description, and the Demo constructor copies its pins into the
 * coordinator's settings, registers download handlers and installs one script per link type. From
 * then on, work runs on the link scripts' threads and on Demo's own job feeder, which a
 * cancellable context stops. The scripts hold copies of what they need and do not refer back to
 * Demo, whereas the feeder uses its members and must end before they go.
 */
#include "fakes/coordinator/demo.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes/coordinator/files.h"
#include "fakes/rpc_server/rpc_wire.h"

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

// With the default stageStep of 250 ms, six steps have five pauses between them, so a session
// stays open for at least 1.25 s.
constexpr int kForwardSteps = 6;

const char* const kPrompts[] = {
    "Say hello to the Tessaryn local devnet.",
    "In one sentence: what is a simulated GPU?",
    "Name three colours.",
    "Count from one to five.",
};

// Returns all `size` bytes or an empty string: a missing file or a slice running past the end
// leaves the stream failed, so a partial read never passes for tensor data.
std::string readSlice(const std::filesystem::path& file, uint64_t offset, uint64_t size) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string data(size, '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  return in ? data : std::string();
}

// One session on the stage: open, a few forward steps `step` apart, close.
void stageRound(StageLink& link, int round, std::chrono::milliseconds step,
                const std::function<void(const std::string&)>& log) {
  const Json& info = link.runtimeInfo();
  int64_t start = info.value("start", 0), width = info.value("width", 1), vocab = info.value("vocab", 1);
  std::string session = "devnet-" + std::to_string(round);
  if (!link.open(session)) return;
  int64_t position = 0;
  for (int n = 0; n < kForwardSteps && (n == 0 || link.pause(step)); ++n) {
    // A placeholder failure; both branches below overwrite it.
    core::Result<StageFrame> reply = core::fail("");
    if (start == 0) {
      // The first stage takes token ids, kept inside the vocabulary by the modulo: round 1, step 2
      // with a vocabulary of 1000 sends (31 + 14) % 1000 = 45.
      reply = link.forwardTokens(session, position, {(round * 31 + n * 7) % vocab});
    } else {
      // A later stage takes activations instead: one row of `width` floats between -0.01 and 0.01,
      // shifted by one element per step so that successive rows differ.
      std::vector<float> row(static_cast<std::size_t>(width));
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(std::sin(double(i + n + 1)) * 0.01);
      reply = link.forwardRows(session, position, row, 1);
    }
    // A failed call and a refusal both end the session early, and the log line then shows the last
    // position reached.
    if (!reply || !reply->header.value("ok", false)) break;
    position = reply->header.value("position", position);
  }
  (void)link.close(session);  // the demo ends the session either way
  log("stage link " + link.workerId() + ": forward traffic, session " + session + " reached position " + std::to_string(position));
}

// The coordinator loads the demo model's public tensors through the tunnel, hash first, then computes.
void tunnelScript(TunnelLink& link, const DevnetData& data, std::chrono::milliseconds every,
                  const std::function<void(const std::string&)>& log) {
  auto hello = link.hello();
  if (!hello) return;
  log("tunnel: RPC server version " + std::to_string(hello->major) + "." + std::to_string(hello->minor) + "." +
      std::to_string(hello->patch));
  if (!link.deviceCount() || !link.deviceMemory(0)) return;
  uint64_t total = 0;
  // Each tensor takes a multiple of 32 bytes: a size of 33 gives (33 + 31) / 32 * 32 = 64, and 32
  // stays 32. The address step at the end of the upload loop must round the same way, or tensors
  // would overlap or run past the buffer.
  for (const auto& t : data.tensors) total += (t.size + 31) / 32 * 32;
  auto buffer = link.allocBuffer(0, std::max<uint64_t>(total, 32));
  if (!buffer) return;
  std::vector<rpc::Tensor> tensors;
  uint64_t at = buffer->base;
  int cached = 0;
  for (const auto& t : data.tensors) {
    // Ids start at 1 and follow upload order, because the vector grows only after a successful
    // upload.
    auto tensor = rpc::Tensor::bytes(tensors.size() + 1, buffer->remote, at, static_cast<uint32_t>(t.size), t.name);
    auto known = link.upload(tensor, 0, readSlice(data.modelFile, t.offset, t.size));
    if (!known) return;
    cached += *known ? 1 : 0;
    tensors.push_back(tensor);
    at += (t.size + 31) / 32 * 32;
  }
  log("tunnel: loaded " + std::to_string(tensors.size()) + " tensors, " + std::to_string(cached) + " of them from the provider's cache");
  if (tensors.empty()) return;
  // What the server holds must be what was sent, whether it came over the tunnel or from the cache.
  const auto& first = data.tensors.front();
  auto held = link.getTensor(tensors.front(), 0, first.size);
  if (!held) return;
  log("tunnel: read back " + first.name + ": " + (*held == readSlice(data.modelFile, first.offset, first.size) ? "equal" : "different"));
  std::vector<uint64_t> nodes = {tensors.back().id};
  link.graphCompute(0, nodes, tensors);
  // The results of the graph calls are not looked at; a failed read of up to 16 bytes is what ends
  // the loop before the pause does.
  while (link.pause(every)) {
    link.graphRecompute(0);
    if (!link.getTensor(tensors.front(), 0, std::min<uint64_t>(16, first.size))) return;
  }
}

}  // namespace

// Parsing without exceptions makes a missing file and invalid JSON the same "cannot read" failure.
// Keys read with at() are required, while port, environment and jobMaxTokens fall back to
// defaults; a missing key or wrong type becomes "malformed". File names are resolved against the
// description's own folder.
core::Result<DevnetData> loadDevnetData(const std::filesystem::path& file) {
  std::ifstream in(file);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return core::fail("cannot read " + file.string());
  DevnetData d;
  try {
    auto base = file.parent_path();
    d.port = json.value("port", uint16_t{0});
    d.environment = json.value("environment", std::vector<std::string>{});
    for (const auto& [path, name] : json.at("downloads").items()) d.downloads[path] = base / name.get<std::string>();
    d.sharedModelSha256 = json.at("sharedModelSha256");
    d.stageSha256 = json.at("stageSha256").get<std::vector<std::string>>();
    d.modelFile = base / json.at("model").at("file").get<std::string>();
    for (const auto& t : json.at("model").at("tensors")) d.tensors.push_back({t.at("name"), t.at("offset"), t.at("size")});
    d.jobModels = json.at("jobModels").get<std::vector<std::string>>();
    d.jobMaxTokens = json.value("jobMaxTokens", d.jobMaxTokens);
  } catch (const nlohmann::json::exception& e) {
    return core::fail("malformed " + file.string() + ": " + e.what());
  }
  return d;
}

// The coordinator is held by reference and must outlive this object. The feeder starts last, once
// settings and handlers are in place.
Demo::Demo(FakeCoordinator& coordinator, DevnetData data, DemoPolicy policy, Log givenLog)
    : coordinator_(coordinator), data_(std::move(data)), policy_(policy), life_(core::withCancel(core::Context::background())) {
  Log log = givenLog ? givenLog : [](const std::string&) {};
  coordinator_.configure([&](CoordinatorSettings& s) {
    s.sharedModelSha256 = data_.sharedModelSha256;
    s.stageSha256 = data_.stageSha256;
    s.assignStage = 0;
    s.assignAfter = policy_.assignAfter;
    // The withdrawable total equals the single action's availableWei and the credited amounts in
    // the statistics below, so change them together.
    s.balance = {{"status", "verified"},
                 {"scope", "all machines of this payout address on the local simulated network"},
                 {"withdrawableWei", "1250000000000000000"},
                 {"actions",
                  {{{"label", "Devnet escrow (simulated)"},
                    {"to", "0x" + std::string(36, '0') + "d3f1"},
                    {"data", "0x3ccfd60b"},
                    {"value", "0"},
                    {"availableWei", "1250000000000000000"}}}}};
    s.statsPatch = {{"paidEnabled", true},
                    {"priceWei", "50000000000000000"},
                    {"creditedWei", "1250000000000000000"},
                    {"pendingWei", "100000000000000000"},
                    {"contribution", {{"rewards", {{"creditedWei", "1250000000000000000"}, {"pendingWei", "100000000000000000"}, {"paidEnabled", true}, {"funding", "paid"}}}}},
                    {"collectiveCapacity",
                     {{"name", "Local simulated pool"}, {"state", "ready"}, {"detail", "Simulated capacity of the local devnet; nothing here is real."},
                      {"memory", {{"availableMiB", 15000}, {"requiredMiB", 6144}, {"percent", 100}}}, {"connectedProviders", 1},
                      {"activeChats", 0}, {"queuedChats", 0}}}};
  });
  for (const auto& [path, file] : data_.downloads) coordinator_.on(path, [file](const Received& r) { return fileReply(r, file); });
  coordinator_.onStageLink([log, every = policy_.stageTraffic, step = policy_.stageStep](StageLink& link) {
    for (int round = 1; link.pause(every); ++round) stageRound(link, round, step, log);
  });
  coordinator_.onTunnel([data = data_, log, every = policy_.tunnelEvery](TunnelLink& link) { tunnelScript(link, data, every, log); });
  feeder_ = std::jthread([this] { feedJobs(); });
}

Demo::~Demo() {
  // Cancelling comes first because assigning an empty jthread joins the old one, which would
  // otherwise loop on.
  life_.cancel();
  feeder_ = {};
}

// Waits before the first offer, then skips a model that still has a job pending, so the queue does
// not grow while nobody claims. The prompt follows the round, not the model: round 5 gives every
// model prompt 5 % 4 = 1.
void Demo::feedJobs() {
  for (std::size_t n = 0; core::pause(life_.ctx, policy_.jobEvery); ++n) {
    for (const auto& model : data_.jobModels) {
      if (coordinator_.pendingJobs(model) > 0) continue;
      coordinator_.offerJob({{"model", model},
                             {"messages", nlohmann::json::array({{{"role", "user"}, {"content", kPrompts[n % std::size(kPrompts)]}}})},
                             {"maxTokens", data_.jobMaxTokens}});
    }
  }
}

}  // namespace fakes
