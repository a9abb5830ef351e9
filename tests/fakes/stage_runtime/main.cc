// A stand-in for the native stage runtime: serves stage frames on standard input and output for the
// stage described by its stage file, with faults scripted through the environment (see README.md).
// It is written apart from the provider's own frame code, so that a fault there shows up as a failure.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;  // the Windows C runtime declares its own
#endif

namespace {

using json = nlohmann::ordered_json;

// Leaves through _exit, which runs no destructors and flushes no streams, hence the flush above
// it. The code is 1 for failed files, reads, writes or forks, 2 for bad arguments, rules or input,
// and 3 for a scripted crash.
[[noreturn]] void die(int code, const std::string& why) {
  std::fprintf(stderr, "tessaryn-stage (fake): %s\n", why.c_str());
  std::fflush(stderr);
  _exit(code);
}

// --- the command line and the stage file ---

struct options {
  std::string model;
  int64_t context = 0, slots = 0, threads = 0, gpuLayers = 0;
};

// Takes name and value pairs in any order. Unknown names and repeats are refused in the loop, so
// five entries afterwards mean that each of the five options is present.
options parseOptions(int argc, char** argv) {
  options o;
  std::map<std::string, std::string> seen;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc) die(2, "option " + name + " needs a value");
    if (name != "--model" && name != "--context" && name != "--slots" && name != "--threads" &&
        name != "--gpu-layers") {
      die(2, "unknown option " + name);
    }
    if (!seen.emplace(name, argv[i + 1]).second) die(2, "option " + name + " given twice");
  }
  if (seen.size() != 5) die(2, "usage: --model PATH --context N --slots N --threads N --gpu-layers N");
  auto number = [&](const std::string& name) {
    const std::string& v = seen[name];
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // A character left at end refuses text such as "12x". An empty value needs its own test,
    // because there end already points at the closing zero.
    if (v.empty() || *end != '\0') die(2, "option " + name + " is not a number");
    return static_cast<int64_t>(n);
  };
  o.model = seen["--model"];
  o.context = number("--context");
  o.slots = number("--slots");
  o.threads = number("--threads");
  o.gpuLayers = number("--gpu-layers");
  return o;
}

// The stage file of the fake runtime is a JSON description of the stage it "holds".
struct stage {
  std::string modelSHA256;
  int64_t start = 0, end = 0, width = 0, vocab = 0;
  bool final = false;
};

stage loadStage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(1, "cannot open stage file " + path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so broken text
  // and a wrong top-level type end in the same message.
  json j = json::parse(text.str(), nullptr, false);
  if (!j.is_object()) die(1, "stage file " + path + " is not a stage description");
  try {
    // A missing key or a value of the wrong type throws, and the handler below turns that into
    // exit code 1.
    return stage{j.at("modelSHA256").get<std::string>(), j.at("start").get<int64_t>(), j.at("end").get<int64_t>(),
                 j.at("width").get<int64_t>(),             j.at("vocab").get<int64_t>(), j.at("final").get<bool>()};
  } catch (const std::exception& e) {
    die(1, std::string("stage file ") + path + ": " + e.what());
  }
}

// --- scripted faults: TESSARYN_FAKE_STAGE="op:action[=arg][@n];..." ---

struct rule {
  std::string op;      // an operation name or "*"
  std::string action;  // set, unset, refuse, hang, crash, delay, payload, nan, stderr, report
  std::string arg;
  int64_t nth = 0;     // only the nth request of that operation (from 1); 0: every one
};

// As an example, "forward:delay=200@3" becomes the operation forward, the action delay, the
// argument 200 and nth 3. Action names are not checked here; one that handle does not know has no
// effect.
std::vector<rule> parseRules(const char* text) {
  std::vector<rule> rules;
  if (text == nullptr) return rules;
  std::stringstream all(text);
  std::string item;
  while (std::getline(all, item, ';')) {
    if (item.empty()) continue;
    rule r;
    auto colon = item.find(':');
    if (colon == std::string::npos) die(2, "bad fault rule " + item);
    r.op = item.substr(0, colon);
    std::string rest = item.substr(colon + 1);
    // Only a last "@" followed by nothing but digits is a request number. In "open:refuse=a@b" it
    // stays part of the argument.
    auto at = rest.rfind('@');
    if (at != std::string::npos && at + 1 < rest.size() &&
        rest.find_first_not_of("0123456789", at + 1) == std::string::npos) {
      r.nth = std::stoll(rest.substr(at + 1));
      rest = rest.substr(0, at);
    }
    // Splits at the first "=", so the argument may hold more of them: "info:set=width=8" gives the
    // argument "width=8", which the set action splits again.
    auto eq = rest.find('=');
    r.action = rest.substr(0, eq);
    if (eq != std::string::npos) r.arg = rest.substr(eq + 1);
    rules.push_back(r);
  }
  return rules;
}

// --- frames ---

// Standard input, read ahead as far as bytes are waiting: a request's length, header and payload
// usually arrive in one call, as a real runtime reading through a buffered stream would take them.
struct {
  // The bytes from begin up to end have been read but not yet used; when the two are equal, the
  // buffer is empty.
  char bytes[65536];
  std::size_t begin = 0, end = 0;
} input;

// Returns false only when the input ends before the first byte and atStart is set, which is the
// normal end between requests. An end anywhere else is a broken frame and ends the process.
bool readExact(char* buf, std::size_t n, bool atStart) {
  std::size_t got = 0;
  while (got < n) {
    // Reads again only when the buffer is empty, so it does not block while bytes of the current
    // frame are still waiting in it.
    if (input.begin == input.end) {
      ssize_t r = read(0, input.bytes, sizeof input.bytes);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) die(1, std::string("read: ") + std::strerror(errno));
      if (r == 0) {
        if (atStart && got == 0) return false;
        die(2, "input ended inside a frame");
      }
      input.begin = 0;
      input.end = static_cast<std::size_t>(r);
    }
    std::size_t k = std::min(n - got, input.end - input.begin);
    std::memcpy(buf + got, input.bytes + input.begin, k);
    input.begin += k;
    got += k;
  }
  return true;
}

void writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = write(1, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die(1, std::string("write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(r);
  }
}

struct frame {
  json header;
  std::string payload;
};

// A request is a 4-byte little-endian header length, a JSON header and as many payload bytes as
// payloadBytes says. Nothing comes back when the input ended between requests.
std::optional<frame> readRequest() {
  unsigned char prefix[4];
  if (!readExact(reinterpret_cast<char*>(prefix), 4, true)) return std::nullopt;
  // The bytes are widened to unsigned before the shift, since a high byte of 0x80 or more would
  // not fit a signed int. The bytes 2C 01 00 00 give 300.
  uint32_t h = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 | uint32_t(prefix[3]) << 24;
  // Bounds the allocation that follows; 2 is the length of the shortest object, "{}".
  if (h < 2 || h > 65536) die(2, "header length " + std::to_string(h) + " out of range");
  std::string text(h, '\0');
  readExact(text.data(), h, false);
  frame f;
  f.header = json::parse(text, nullptr, false);
  if (!f.header.is_object()) die(2, "the request header is not a JSON object");
  // The type is tested before the value is fetched, and the limit of 8388608 bytes before the
  // payload is resized.
  auto p = f.header.find("payloadBytes");
  if (p == f.header.end() || !p->is_number_integer() || p->get<int64_t>() < 0 || p->get<int64_t>() > 8388608) {
    die(2, "the request has no valid payloadBytes");
  }
  f.payload.resize(static_cast<std::size_t>(p->get<int64_t>()));
  readExact(f.payload.data(), f.payload.size(), false);
  return f;
}

// payloadBytes is written last, from the payload as it now is, so it also covers bytes added by a
// rule and replaces a value that a set rule gave it. The header length is measured after that,
// because the number changes the text.
void writeReply(json header, const std::string& payload) {
  header["payloadBytes"] = payload.size();
  std::string text = header.dump();
  std::string out;
  out.reserve(4 + text.size() + payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
  out += text;
  out += payload;
  writeAll(out);
}

// --- the stage ---

class runtime {
 public:
  runtime(options o, stage s, std::vector<rule> rules) : opt_(std::move(o)), stage_(s), rules_(std::move(rules)) {}

  void serve() {
    while (auto request = readRequest()) {
      try {
        handle(*request);
      } catch (const std::exception& e) {
        // Catches header fields of the wrong type, and also rule arguments that fail to parse,
        // since rules run inside handle.
        die(2, std::string("malformed request: ") + e.what());
      }
    }
  }

 private:
  // Goes through the rules twice: first those that act before the answer or replace it, then those
  // that alter the finished reply. Within a pass they run in the order of the script.
  void handle(const frame& req) {
    std::string op = req.header.value("op", "");
    // Counted for each operation name from 1, also for refused requests. A "*" rule compares with
    // the count of the current operation, so "*:crash@2" fires at the second request of whichever
    // operation gets there first.
    int64_t nth = ++counts_[op];
    json reply;
    std::string payload;
    std::string refusal;
    const rule* delay = nullptr;
    for (const rule& r : rules_) {
      if ((r.op != op && r.op != "*") || (r.nth != 0 && r.nth != nth)) continue;
      if (r.action == "hang") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      } else if (r.action == "crash") {
        die(3, "crashing as scripted");
      } else if (r.action == "refuse") {
        refusal = r.arg;
      } else if (r.action == "delay") {
        // Only remembered here: the sleep comes just before the reply is written, when the session
        // state has already changed. Of several matching delays the last one counts.
        delay = &r;
      } else if (r.action == "stderr") {
        std::string noise(static_cast<std::size_t>(std::stoll(r.arg)), 'x');
        // Written straight to the descriptor before the answer is made, so a full pipe that nobody
        // empties holds up the reply as well.
        ssize_t ignored = write(2, noise.data(), noise.size());
        (void)ignored;
      }
    }
    // A scripted refusal skips answer and so leaves the sessions as they were: a refused open
    // takes no slot and a refused forward does not move the position.
    if (!refusal.empty()) {
      reply = {{"id", req.header.value("id", json())}, {"ok", false}, {"error", refusal}};
    } else {
      reply = answer(op, req, payload);
    }
    for (const rule& r : rules_) {
      if ((r.op != op && r.op != "*") || (r.nth != 0 && r.nth != nth)) continue;
      if (r.action == "set") {
        auto eq = r.arg.find('=');
        // The value is parsed as JSON, so width=8 sets a number and a string needs its quotes.
        reply[r.arg.substr(0, eq)] = json::parse(r.arg.substr(eq + 1));
      } else if (r.action == "unset") {
        reply.erase(r.arg);
      } else if (r.action == "payload") {
        // Adds zero bytes: an argument of 4 lengthens the payload by the size of one float.
        payload.append(static_cast<std::size_t>(std::stoll(r.arg)), '\0');
      } else if (r.action == "nan" && payload.size() >= 4) {
        float nan = std::nanf("");
        std::memcpy(payload.data(), &nan, 4);
      } else if (r.action == "report" && op == "info") {
        // Shows a test which variables and working directory the process was really started with.
        json env = json::array();
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        reply["environment"] = env;
        reply["workingDir"] = std::filesystem::current_path().string();
      }
    }
    if (delay != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(delay->arg)));
    writeReply(reply, payload);
  }

  json refuse(const frame& req, const std::string& code) {
    return {{"id", req.header.value("id", json())}, {"ok", false}, {"error", code}};
  }

  // Fills the payload only for forward; the other operations answer in the header alone. The id is
  // copied from the request, or null when it has none.
  json answer(const std::string& op, const frame& req, std::string& payload) {
    json ok = {{"id", req.header.value("id", json())}, {"ok", true}};
    if (op == "info") {
      ok["runtime"] = "b10107-swarm1";
      ok["modelSHA256"] = stage_.modelSHA256;
      ok["start"] = stage_.start;
      ok["end"] = stage_.end;
      ok["layers"] = stage_.end - stage_.start;
      ok["final"] = stage_.final;
      ok["width"] = stage_.width;
      ok["vocab"] = stage_.vocab;
      ok["slots"] = opt_.slots;
      ok["context"] = opt_.context;
      ok["threads"] = opt_.threads;
      ok["gpuLayers"] = opt_.gpuLayers;
      // For layers 8 to 16 the stage holds 8, so 8 or more GPU layers count as full and 7 do not.
      ok["fullGpuOffload"] = opt_.gpuLayers >= stage_.end - stage_.start;
      ok["executionDevice"] = opt_.gpuLayers > 0 ? "gpu" : "cpu";
      return ok;
    }
    if (op == "tokenize") {
      if (!req.header.contains("text") || !req.header["text"].is_string()) return refuse(req, "bad_text");
      json tokens = json::array();
      // One token for each byte, not for each character. With a vocabulary of 1000, "A" is byte 65
      // and gives 65 * 31 + 7 = 2022, so token 22.
      for (unsigned char c : req.header["text"].get<std::string>()) tokens.push_back((c * 31 + 7) % stage_.vocab);
      ok["tokens"] = tokens;
      return ok;
    }
    std::string session = req.header.value("session", "");
    if (op == "open") {
      // Tested before the slot count, so opening a name again reports session_exists even when all
      // slots are taken.
      if (sessions_.contains(session)) return refuse(req, "session_exists");
      if (static_cast<int64_t>(sessions_.size()) >= opt_.slots) return refuse(req, "no_free_slot");
      sessions_[session] = 0;
      return ok;
    }
    if (op == "close") {
      if (sessions_.erase(session) == 0) return refuse(req, "unknown_session");
      return ok;
    }
    if (op == "forward") return forward(req, session, ok, payload);
    return refuse(req, "unknown_op");
  }

  // Every refusal comes before the position moves, so a refused request can be sent again at the
  // same position.
  json forward(const frame& req, const std::string& session, json ok, std::string& payload) {
    auto s = sessions_.find(session);
    if (s == sessions_.end()) return refuse(req, "unknown_session");
    // The position must equal the number of steps the session has already taken; a repeated or
    // skipped request is refused.
    if (!req.header.contains("position") || req.header["position"] != s->second) return refuse(req, "position_mismatch");
    int64_t steps = 0;
    double seed = 0;
    // The stage that holds layer 0 takes token numbers in the header and no payload. A later stage
    // takes rows of floats in the payload, as an earlier one sends them.
    if (stage_.start == 0) {
      const json& tokens = req.header.value("tokens", json());
      if (!tokens.is_array() || tokens.empty() || !req.payload.empty()) return refuse(req, "bad_tokens");
      steps = static_cast<int64_t>(tokens.size());
      for (const json& t : tokens) {
        if (!t.is_number_integer()) return refuse(req, "bad_tokens");
        seed += t.get<double>();
      }
    } else {
      steps = req.header.value("count", int64_t(0));
      // Each row is width floats of 4 bytes: 2 rows at width 4 must be exactly 32 bytes.
      if (steps < 1 || req.payload.size() != static_cast<std::size_t>(steps * stage_.width * 4)) {
        return refuse(req, "bad_rows");
      }
      float first;
      // Copied rather than read through a float pointer, because the bytes of a string need not be
      // aligned for one. Only this first value of the rows goes into the seed.
      std::memcpy(&first, req.payload.data(), 4);
      seed = first * 1000.0;
    }
    // Filling the context exactly is allowed: with a context of 8 and position 6, 2 steps pass and
    // 3 are refused.
    if (s->second + steps > opt_.context) return refuse(req, "context_exhausted");
    s->second += steps;
    ok["position"] = s->second;
    if (stage_.final) {
      // Depends only on the input and the new position, so a test can repeat it. Seed 10, position
      // 3 and a vocabulary of 1000 give 79193 and so token 193; fabs keeps the result from being
      // negative.
      int64_t token = static_cast<int64_t>(std::fabs(seed) * 7919 + static_cast<double>(s->second)) % stage_.vocab;
      ok["kind"] = "token";
      ok["token"] = token;
      ok["eog"] = false;
      ok["pieceHex"] = "4869";  // "Hi"
      return ok;
    }
    payload.resize(static_cast<std::size_t>(steps * stage_.width * 4));
    for (int64_t r = 0; r < steps; ++r) {
      for (int64_t i = 0; i < stage_.width; ++i) {
        // Each value depends on the seed, the column and the row, and stays between -0.5 and 0.5.
        float v = static_cast<float>(0.5 * std::sin(seed + 0.37 * static_cast<double>(i) + static_cast<double>(r)));
        std::memcpy(payload.data() + (r * stage_.width + i) * 4, &v, 4);
      }
    }
    ok["kind"] = "hidden";
    ok["width"] = stage_.width;
    ok["count"] = steps;
    return ok;
  }

  options opt_;
  stage stage_;
  std::vector<rule> rules_;
  std::map<std::string, int64_t> counts_;
  // Maps each open session to the position its next forward must name; its size is the number of
  // slots in use.
  std::map<std::string, int64_t> sessions_;
};

// A process of ours that outlives nothing by itself: only the group kill can end it.
void spawnGrandchild(const char* pidFile) {
#ifdef _WIN32
  (void)pidFile;
  die(2, "grandchildren are made by fork, which Windows has not");
#else
  pid_t pid = fork();
  if (pid < 0) die(1, "cannot fork");
  if (pid == 0) {
    // A loop, because pause returns after a signal that was handled.
    for (;;) pause();
  }
  // The temporary stream closes at the end of this statement, so the number is in the file before
  // the parent goes on.
  std::ofstream(pidFile) << pid << "\n";
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Frames are binary: the C runtime must not rewrite line ends on the standard streams.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#else
  // With the signal ignored, writing to a closed pipe returns an error, which writeAll reports
  // before it exits with code 1; otherwise the signal would end the process without a message.
  signal(SIGPIPE, SIG_IGN);
#endif
  options o = parseOptions(argc, argv);
  stage s = loadStage(o.model);
  // Comes before the loaded message, so whoever has seen that message can already read the process
  // number.
  if (const char* pidFile = std::getenv("TESSARYN_FAKE_STAGE_GRANDCHILD")) spawnGrandchild(pidFile);
  std::fprintf(stderr, "tessaryn-stage (fake): layers %lld-%lld loaded from %s\n", static_cast<long long>(s.start),
               static_cast<long long>(s.end), o.model.c_str());
  std::fflush(stderr);
  runtime(o, s, parseRules(std::getenv("TESSARYN_FAKE_STAGE"))).serve();
  return 0;
}
