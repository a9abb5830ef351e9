// The catalog tool as a maintainer runs it: over the local devnet's model it must print exactly the
// catalog the devnet's release data was built with, byte for byte, as the release's catalog is made.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/files.h"
#include "support/process_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(CatalogCommand, ReproducesTheDevnetCatalogFromItsModel) {
  const fs::path devnet = testsupport::binDir().parent_path() / "devnet";
  ASSERT_TRUE(fs::exists(devnet / "files" / "model.gguf")) << "build the devnet first";
  platform::ProcessSpec spec;
  spec.program = testsupport::binDir() / "tessaryn-catalog";
  spec.args = {(devnet / "files" / "model.gguf").string()};
  spec.out = platform::Stdio::pipe;
  spec.err = platform::Stdio::pipe;
  auto proc = platform::startProcess(spec);
  ASSERT_TRUE(proc) << proc.error().message();
  auto err = (*proc)->takeStderr();
  const std::string printed = testsupport::readAll((*proc)->takeStdout());
  const std::string diagnostics = testsupport::readAll(std::move(err));
  ASSERT_EQ((*proc)->wait().code, 0) << diagnostics;
  EXPECT_EQ(printed, testsupport::readFile(devnet / "release" / "catalog.json"));
}

}  // namespace
