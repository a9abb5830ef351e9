/*
 * Turns the argument list into an Options value, or into an error at the first argument that does
 * not fit, and builds the help and version texts. The environment's folder is stored first and the
 * arguments are read left to right over it, so --llama-dir replaces it and a repeated option keeps
 * its last value. Parsing goes on after --help, so a wrong argument behind it is still an error.
 */
#include "provider/app/options.h"

#include <charconv>

#include "core/path_text.h"

#include "provider/gpu/tools.h"

#ifndef TESSARYN_VERSION
#error "TESSARYN_VERSION is defined by the build (the project's version)"
#endif

namespace provider {

core::Result<Options> parseOptions(const std::vector<std::string>& args,
                                   const std::optional<std::string>& llamaDirFromEnvironment) {
  Options o;
  // An empty variable counts as unset, whereas an empty --llama-dir is refused below.
  if (llamaDirFromEnvironment && !llamaDirFromEnvironment->empty()) o.llamaDir = core::pathFromUTF8(*llamaDirFromEnvironment);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first "=" and leaves later ones in the value: "--llama-dir=/a=b" gives
    // "--llama-dir" and "/a=b".
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    // Taking the next argument advances i, so the loop does not read it again as an option. It is
    // taken whatever it looks like: "--port --help" makes "--help" the port text, which is then
    // refused.
    auto value = [&]() -> core::Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return core::fail("option " + arg + " needs a value");
      return args[++i];
    };
    // With a value attached, as in "--help=x", the flags match no branch and end up as unknown
    // arguments.
    if ((arg == "--help" || arg == "-h") && !inlineValue) {
      o.help = true;
    } else if (arg == "--version" && !inlineValue) {
      o.version = true;
    } else if (arg == "--port") {
      auto text = value();
      if (!text) return core::fail(text.error());
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
      // from_chars stops at the first character it cannot use, so the end pointer must be checked
      // too: "80a" parses as 80 but leaves "a". "-1" fails because the type is unsigned, and
      // "70000" parses but is out of range. The range check also keeps the cast to uint16_t from
      // truncating.
      if (text->empty() || ec != std::errc() || ptr != text->data() + text->size() || port < 1 || port > 65535) {
        return core::fail("--port needs a port number from 1 to 65535, not \"" + *text + "\"");
      }
      o.port = static_cast<uint16_t>(port);
    } else if (arg == "--llama-dir") {
      auto text = value();
      if (!text) return core::fail(text.error());
      if (text->empty()) return core::fail("--llama-dir needs a folder");
      o.llamaDir = core::pathFromUTF8(*text);
    } else {
      // Quotes args[i] because arg may have lost its "=value" part.
      return core::fail("unknown argument: " + args[i]);
    }
  }
  return o;
}

std::string usageText() {
  return std::string(
             "Usage: tessaryn-provider [--port N] [--llama-dir DIR]\n"
             "       tessaryn-provider --help | --version\n"
             "\n"
             "Contributes this PC's GPU to the Tessaryn network. The provider serves a private control panel on\n"
             "127.0.0.1 and prints its address (open it in a browser; on a machine without one, reach it through\n"
             "an SSH tunnel, for example: ssh -L 8080:127.0.0.1:8080 host, with --port 8080).\n"
             "\n"
             "Options:\n"
             "  --port N         serve the control panel on 127.0.0.1:N instead of a port the system chooses\n"
             "  --llama-dir DIR  use the llama.cpp build in DIR instead of downloading the pinned one; its\n"
             "                   llama-server must report llama.cpp ") +
         kLlamaRelease + " (" + kLlamaCommit + ")\n" +
         "  -h, --help       show this text and exit\n"
         "  --version        show the version and exit\n"
         "\n"
         "Environment:\n"
         "  TESSARYN_LLAMA_DIR   the same as --llama-dir (the option wins)\n"
         "  TESSARYN_NO_BROWSER  \"1\" keeps the provider from opening the panel in a browser\n"
         "  XDG_CACHE_HOME       where the data folder lives (default ~/.cache): Tessaryn/Provider-v0.2\n"
         "  XDG_CONFIG_HOME      where the key protecting the provider identity lives (default ~/.config)\n";
}

std::string versionText() {
  return std::string("tessaryn-provider ") + TESSARYN_VERSION + " (llama.cpp " + kLlamaRelease + ", " + kLlamaCommit + ")\n";
}

}  // namespace provider
