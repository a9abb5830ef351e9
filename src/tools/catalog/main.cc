// tessaryn-catalog: writes the weight catalog ("catalog.json") of GGUF model files to standard output.
//
//   tessaryn-catalog [--min-bytes N] MODEL.gguf [MODEL.gguf ...] > catalog.json
//
// One model object per file, in the order given; each lists the file's tensors of at least N bytes
// (default 1) in the file's own order. Exit status: 0 on success, 1 when a file cannot be read or is not
// a valid GGUF file, 2 for a wrong command line.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "core/path_text.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "tools/catalog/catalog_builder.h"

namespace {

constexpr const char* kUsage =
    "Usage: tessaryn-catalog [--min-bytes N] MODEL.gguf [MODEL.gguf ...] > catalog.json\n"
    "Reads each GGUF model file once and prints the weight catalog: the file's SHA-256 and size, and the\n"
    "name, size, SHA-256 and FNV-1a 64 hash of each tensor of at least N bytes (default 1; tensors over\n"
    "1 GiB are never listed).\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "tessaryn-catalog: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // File names arrive as UTF-8 on every system and are printed as such.
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  platform::useUTF8Console();
  catalogtool::catalogOptions options;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--min-bytes") {
      if (i + 1 >= args.size()) return usage("--min-bytes needs a number");
      const std::string& value = args[++i];
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), options.minBytes);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
        return usage("--min-bytes needs a number, not \"" + value + "\"");
      }
    } else if (arg.starts_with("-") && arg != "-") {
      return usage("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return usage("no model file given");

  std::vector<weightcache::Model> models;
  for (const auto& file : files) {
    std::vector<std::string> leftOut;
    auto model = catalogtool::catalogModel(core::pathFromUTF8(file), options, &leftOut);
    if (!model) {
      std::fprintf(stderr, "tessaryn-catalog: %s\n", model.error().message().c_str());
      return 1;
    }
    for (const auto& line : leftOut) std::fprintf(stderr, "tessaryn-catalog: %s: left out %s\n", file.c_str(), line.c_str());
    std::fprintf(stderr, "tessaryn-catalog: %s: %lld bytes, sha256 %s, %zu tensors listed\n", file.c_str(),
                 static_cast<long long>(model->Size), model->SHA256.c_str(), model->Entries.size());
    models.push_back(std::move(*model));
  }
  std::fputs(catalogtool::catalogJson(models).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
