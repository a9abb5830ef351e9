// Writes the local devnet's data: the release-data folder compiled into tessaryn-provider-devnet
// (settings, manifests and catalog with the real sizes and SHA-256 of every file) and the files the devnet's
// coordinator serves, plus devnet.json, which tells the devnet program what to serve and which pins to use.
// A file is rewritten only when its content changes, so an unchanged devnet relinks nothing.
//
//   tessaryn-devnet-data --out DIR --port N [--runtime-tool FILE]... [--runtime-file FILE]...
//                        [--stage-runtime FILE] [--stage-file FILE --stage-file FILE] [--model-file FILE]
//                        [--env NAME=value]... [--job-max-tokens N] [--real-gpu]
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "support/gguf_builder.h"
#include "tools/catalog/catalog_builder.h"
#include "tools/catalog/gguf.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

struct Options {
  fs::path out;
  int port = 0;
  std::vector<fs::path> runtimeTools, runtimeFiles, stageFiles;
  fs::path stageRuntime, modelFile;
  std::vector<std::string> environment;
  int jobMaxTokens = 32;
  bool realGpu = false;  // the runtime's tools see a real Vulkan device; no simulated one is named
  bool windows = false;  // the tools and the provider are Windows programs, run under Wine on this machine
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tessaryn-devnet-data: %s\n", message.c_str());
  std::exit(1);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes only when the content differs, keeping the old time stamp otherwise.
void writeIfChanged(const fs::path& p, const std::string& content, bool executable = false) {
  std::error_code ec;
  if (fs::exists(p, ec) && fs::file_size(p, ec) == content.size() && readFile(p) == content) return;
  fs::create_directories(p.parent_path());
  fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) die("cannot write " + tmp.string());
  }
  fs::permissions(tmp, executable ? fs::perms(0755) : fs::perms(0644));
  fs::rename(tmp, p);
}

// Deterministic filler for placeholder files: a GGUF magic and pseudo-random bytes.
std::string filler(std::size_t size, uint64_t seed) {
  std::string out = "GGUF";
  out.reserve(size);
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(static_cast<char>(x & 0xff));
  }
  out.resize(size);
  return out;
}

// A ZIP of the given files at the archive's top level, executables marked so, with fixed times.
std::string zipOf(const std::vector<std::pair<fs::path, bool>>& files, const fs::path& scratch) {
  fs::remove(scratch);
  int err = 0;
  zip_t* zip = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (zip == nullptr) die("cannot create " + scratch.string());
  for (const auto& [file, executable] : files) {
    zip_source_t* src = zip_source_file(zip, file.c_str(), 0, -1);
    zip_int64_t index = src ? zip_file_add(zip, file.filename().c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) die("cannot add " + file.string() + " to the runtime archive");
    zip_uint32_t mode = (executable ? 0100755u : 0100644u) << 16;
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode);
    zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), 1700000000, 0);
  }
  if (zip_close(zip) != 0) die("cannot write the runtime archive");
  std::string bytes = readFile(scratch);
  fs::remove(scratch);
  return bytes;
}

// A GGUF model of I8 tensors with deterministic content, one tensor per (name, size).
std::string ggufBytesOf(const std::vector<std::pair<std::string, std::size_t>>& shape) {
  std::vector<testsupport::GgufTensor> tensors;
  uint64_t seed = 1;
  for (const auto& [name, size] : shape) tensors.push_back({name, filler(size, seed++), 24, {}});
  return testsupport::ggufBytes(tensors);
}

Json artifact(const std::string& url, const std::string& content) {
  return {{"url", url}, {"sha256", core::sha256Hex(content)}, {"size", content.size()}};
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--real-gpu" || flag == "--windows") {
      (flag == "--windows" ? o.windows : o.realGpu) = true;
      continue;
    }
    if (i + 1 >= argc) die(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--out") o.out = value;
    else if (flag == "--port") o.port = std::atoi(value.c_str());
    else if (flag == "--runtime-tool") o.runtimeTools.emplace_back(value);
    else if (flag == "--runtime-file") o.runtimeFiles.emplace_back(value);
    else if (flag == "--stage-runtime") o.stageRuntime = value;
    else if (flag == "--stage-file") o.stageFiles.emplace_back(value);
    else if (flag == "--model-file") o.modelFile = value;
    else if (flag == "--env") o.environment.push_back(value);
    else if (flag == "--job-max-tokens") o.jobMaxTokens = std::atoi(value.c_str());
    else die("unknown argument " + flag);
  }
  if (o.out.empty() || o.port <= 0 || o.port > 65535) die("--out and --port are required");
  if (o.jobMaxTokens <= 0) die("--job-max-tokens must be positive");
  if (!o.stageFiles.empty() && o.stageFiles.size() != 2) die("give both stage files or none");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const std::string origin = "http://127.0.0.1:" + std::to_string(o.port);
  const fs::path files = o.out / "files";
  const fs::path release = o.out / "release";

  // The llama.cpp runtime archive: the fake tools, which the provider installs and runs.
  std::vector<std::pair<fs::path, bool>> entries;
  for (const auto& t : o.runtimeTools) entries.emplace_back(t, true);
  for (const auto& f : o.runtimeFiles) entries.emplace_back(f, false);
  std::string runtimeZip = zipOf(entries, o.out / "runtime.zip.scratch");
  writeIfChanged(files / "runtime.zip", runtimeZip);

  // The small test model: a GGUF file whose tensors are the public tensors of the devnet's weight catalog,
  // which the catalog tool writes from the file as a maintainer does for the release.
  std::string model = o.modelFile.empty() ? ggufBytesOf({{"token_embd.weight", 512 << 10},
                                                         {"blk.0.ffn_down.weight", 256 << 10},
                                                         {"blk.1.ffn_down.weight", 256 << 10},
                                                         {"output.weight", 1 << 20}})
                                          : readFile(o.modelFile);
  writeIfChanged(files / "model.gguf", model);
  auto catalogued = catalogtool::catalogModel(files / "model.gguf", {});
  if (!catalogued) die(catalogued.error().message());
  auto layout = catalogtool::readGgufLayout(files / "model.gguf");
  if (!layout) die(layout.error().message());
  Json tensors = Json::array();
  for (const auto& t : layout->tensors) {
    if (t.size > 0) tensors.push_back({{"name", t.name}, {"offset", t.offset}, {"size", t.size}});
  }

  // The shared model: the stage runtime and two stage files.
  std::string stageRuntime = o.stageRuntime.empty()
                                 ? std::string("#!/bin/sh\necho 'tessaryn-stage: this devnet was built without the fake stage runtime' >&2\nexit 1\n")
                                 : readFile(o.stageRuntime);
  writeIfChanged(files / "tessaryn-stage", stageRuntime, true);
  // Without stage files of its own the devnet describes its two stages in the fake stage runtime's format,
  // which names the whole model's digest inside; that digest is then the pinned one.
  const int bounds[3] = {0, 48, 64};
  std::string sharedModelSha256 = core::sha256Hex("tessaryn local devnet shared model");
  std::vector<std::string> stages;
  for (int i = 0; i < 2; ++i) {
    stages.push_back(o.stageFiles.empty()
                         ? Json{{"modelSHA256", sharedModelSha256}, {"start", bounds[i]}, {"end", bounds[i + 1]},
                                {"final", i == 1}, {"width", 5120}, {"vocab", 151936}}.dump() + "\n"
                         : readFile(o.stageFiles[i]));
  }
  for (int i = 0; i < 2; ++i) writeIfChanged(files / ("stage-" + std::to_string(i) + ".gguf"), stages[i]);
  if (!o.stageFiles.empty()) sharedModelSha256 = core::sha256Hex(stages[0] + stages[1]);

  Json runtimeArtifact = artifact(origin + "/ai/downloads/runtime/llama-b10107-bin-devnet.zip", runtimeZip);
  Json modelArtifact = artifact(origin + "/ai/downloads/models/qwen2.5-1.5b-instruct-q4_k_m.gguf", model);
  Json stageRuntimeArtifact = artifact(origin + "/ai/downloads/shared/windows-runtime", stageRuntime);
  Json stageEntries = Json::array();
  std::vector<std::string> stageDigests;
  for (int i = 0; i < 2; ++i) {
    std::string digest = core::sha256Hex(stages[i]);
    stageDigests.push_back(digest);
    stageEntries.push_back({{"index", i}, {"start", bounds[i]}, {"end", bounds[i + 1]}, {"final", i == 1},
                            {"artifact", artifact(origin + "/ai/shared/weights/" + digest + ".gguf", stages[i])}});
  }

  writeIfChanged(release / "settings.json", Json{{"coordinatorOrigin", origin},
                                                 {"guideURL", "https://tessaryn.network/provider-guide"},
                                                 {"explorerAddressURL", "https://explorer.tessaryn.network/address/"}}.dump(2) + "\n");
  // The archive holds the fake tools of one system: the Windows program reads the runtime entry, the
  // Linux one its platform's entry.
  Json manifest = o.windows ? Json{{"runtime", runtimeArtifact}, {"model", modelArtifact}}
                            : Json{{"platformRuntimes", {{"linux-x64", runtimeArtifact}, {"linux-arm64", runtimeArtifact}}},
                                   {"model", modelArtifact}};
  writeIfChanged(release / "manifest.json", manifest.dump(2) + "\n");
  writeIfChanged(release / "resident-manifest.json", Json{{"version", 1},
                                                          {"model", "tessaryn-shared-qwen3-32b"},
                                                          {"modelSHA256", sharedModelSha256},
                                                          {"width", 5120},
                                                          {"totalLayers", 64},
                                                          {"coordinator", "ws://127.0.0.1:" + std::to_string(o.port) + "/api/ai/shared"},
                                                          {"runtime", stageRuntimeArtifact},
                                                          {"stages", stageEntries}}.dump(2) + "\n");
  writeIfChanged(release / "catalog.json", catalogtool::catalogJson({*catalogued}));

  Json downloads = {{"/ai/downloads/runtime/llama-b10107-bin-devnet.zip", "files/runtime.zip"},
                    {"/ai/downloads/models/qwen2.5-1.5b-instruct-q4_k_m.gguf", "files/model.gguf"},
                    {"/ai/downloads/shared/windows-runtime", "files/tessaryn-stage"}};
  for (int i = 0; i < 2; ++i) downloads["/ai/shared/weights/" + stageDigests[i] + ".gguf"] = "files/stage-" + std::to_string(i) + ".gguf";
  writeIfChanged(o.out / "devnet.json", Json{{"port", o.port},
                                             {"downloads", downloads},
                                             {"sharedModelSha256", sharedModelSha256},
                                             {"stageSha256", stageDigests},
                                             {"model", {{"file", "files/model.gguf"}, {"tensors", tensors}}},
                                             {"jobModels", {"tessaryn-local-qwen3-32b", "tessaryn-local-qwen3-8b", "tessaryn-demo-qwen"}},
                                             {"jobMaxTokens", o.jobMaxTokens},
                                             {"simulatedGpu", !o.realGpu},
                                             {"windows", o.windows},
                                             {"environment", o.environment}}.dump(2) + "\n");
  return 0;
}
