/*
 * Turns a coordinator's job record into an answer from the local model server. jobFromJSON decodes
 * the record, and runInference refuses unsuitable jobs before anything is sent. It then builds one
 * chat request and uses it twice: checkLocalContext measures it through the server's template and
 * tokenizer, and streamCompletion sends it for the answer. The answer, token count and elapsed
 * time end up in a JobResult, whose json() gives the text to deliver. Nothing is shared between
 * calls: the request, stream reader and outcome are locals, and errors come back as results.
 */
#include "provider/modes/individual/local_inference.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/utf8.h"
#include "net/http_client.h"
#include "net/url.h"
#include "provider/coordinator/json_fields.h"
#include "provider/coordinator/client.h"

namespace provider {

namespace {

using json = nlohmann::json;

constexpr int64_t kMaxJobTokens = 128;
constexpr std::size_t kMaxMessages = 8;
constexpr std::size_t kMaxContentUnits = 3'000;  // UTF-16 code units over all messages
constexpr std::size_t kMaxPromptBytes = 65'536;
constexpr int64_t kContextTokens = 2'048;  // the model server's context size ("-c 2048")
// Tokens kept free on top of prompt and answer. With the full 128 answer tokens, the templated
// prompt may hold 2048 - 128 - 8 = 1912 tokens.
constexpr int64_t kTokenReserve = 8;

constexpr const char* kSystemPrompt =
    "You are Tessaryn AI. Answer clearly and briefly in the language of the user. Do not claim to access live "
    "blockchain data.";

// The replace handler puts a substitute character where a string holds invalid UTF-8; the
// library's default would throw from here instead.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The returned view points into `message` and must not outlive it. An absent member reads as
// empty, which the role and content checks below then refuse.
std::string_view text(const ChatMessage& message, const std::string& name) {
  auto it = message.find(name);
  return it == message.end() ? std::string_view() : std::string_view(it->second);
}

// Checks only the job itself, with no request to the server. The lower bound on MaxTokens also
// refuses a job whose record left the member out, since it then stays 0.
bool supportedJob(const LocalModel& profile, const Job& work) {
  if (work.Model != profile.Alias) return false;
  if (work.MaxTokens < 1 || work.MaxTokens > kMaxJobTokens) return false;
  if (work.Messages.empty() || work.Messages.size() > kMaxMessages) return false;
  std::size_t units = 0;
  for (const auto& message : work.Messages) {
    auto role = text(message, "role");
    if (role != "user" && role != "assistant") return false;
    auto content = text(message, "content");
    if (!core::validUTF8(content) || core::trimSpace(content).empty()) return false;
    // The sum runs over all messages, so two of 1,600 units each are refused together. A character
    // outside the basic plane, such as most emoji, counts as two units.
    units += core::utf16Length(content);
  }
  // The limit follows what people see as the length of their text, so it counts UTF-16 units, not bytes.
  if (units > kMaxContentUnits) return false;
  return text(work.Messages.back(), "role") == "user";
}

// Jobs carry other people's conversations; they may go to the model server on this machine and nowhere
// else. The address is parsed by the same library that later sends the request, so the check and the
// connection agree on the host.
bool loopbackAddress(const std::string& baseURL) {
  auto url = net::parseUrl(baseURL);
  return url && url->scheme == "http" && net::isLoopback(url->host) && !url->hasUserInfo;
}

std::vector<std::pair<std::string, std::string>> serverHeaders(const std::string& apiKey) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
  if (!apiKey.empty()) headers.emplace_back("Authorization", "Bearer " + apiKey);
  return headers;
}

// POSTs `body` as JSON to the local model server and decodes its 2xx reply, read as every JSON
// exchange reads it (the first value within 1 MiB counts).
core::Result<json> postJSON(const core::Context& ctx, const std::string& url, const std::string& apiKey,
                            const json& body) {
  json reply;
  auto decode = [&reply](std::string_view text) -> core::Result<void> {
    auto value = core::parseJSON(text);
    // The parser's own error is replaced by a fixed text, so no part of the reply reaches the
    // message.
    if (!value) return core::fail("invalid JSON reply");
    reply = std::move(*value);
    return {};
  };
  if (auto sent = requestJSON(ctx, "POST", url, apiKey, RequestValue(body), decode); !sent) {
    return core::fail(sent.error());
  }
  return reply;
}

// The member `name` of a reply object when it has the expected type; absent or null gives `fallback`.
template <class Check>
std::optional<json> replyMember(const json& reply, const char* name, Check isExpected, json fallback) {
  // An empty optional means the reply has the wrong shape, while `fallback` means the member is
  // missing. Callers rely on the difference: a missing "prompt" becomes an empty prompt and a
  // missing "tokens" a count of zero, each refused by its own later check.
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end() || it->is_null()) return fallback;
  if (!isExpected(*it)) return std::nullopt;
  return *it;
}

// The system prompt is added after the job was validated, so eight job messages make nine here. It
// does count towards the context, because this same request is what gets measured.
json chatRequest(const LocalModel& profile, const Job& work) {
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", kSystemPrompt}});
  for (const auto& message : work.Messages) messages.push_back(json(message));
  return {
      {"model", profile.Alias},
      {"messages", std::move(messages)},
      {"max_tokens", work.MaxTokens},
      {"temperature", 0.3},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"chat_template_kwargs", {{"enable_thinking", false}}},
  };
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Streams the completion of `request` and reads it.
core::Result<inference::StreamAnswer> streamCompletion(const core::Context& ctx, const std::string& baseURL,
                                                       const std::string& apiKey, const json& request,
                                                       const inference::Progress& progress) {
  // The reader collects the answer across body chunks. The outcome is then decided in order: a
  // finished answer, a clean end of the exchange, an error from a callback or the context, and
  // last a transport failure.
  inference::StreamReader reader(progress);
  std::optional<inference::StreamAnswer> answer;
  bool answered = false;
  net::ClientRequest req;
  req.method = "POST";
  req.url = baseURL + "/v1/chat/completions";
  req.headers = serverHeaders(apiKey);
  req.body = dump(request);
  req.onHead = [&](const net::ResponseHead& head) -> core::Result<void> {
    answered = true;
    // Only the start of the value is compared, in lower case, so "Text/Event-Stream;
    // charset=utf-8" is accepted too.
    if (head.status != 200 || !lower(head.header("Content-Type").value_or("")).starts_with("text/event-stream")) {
      return core::fail("Invalid local inference response");
    }
    return {};
  };
  req.onBody = [&](std::string_view bytes) -> core::Result<void> {
    // A step is an error, nothing yet, or the finished answer; nothing yet asks for the next
    // chunk.
    auto step = reader.feed(ctx, bytes);
    if (!step) return core::fail(step.error());
    if (!*step) return {};
    answer = std::move(**step);
    // Whatever the server still sends after the end of the stream is not read.
    return core::fail("inference stream complete");
  };
  auto exchange = net::perform(ctx, req);
  // This must come before any look at `exchange`: a finished answer ends the exchange through the
  // error returned in onBody, so success arrives here as a failed exchange.
  if (answer) return std::move(*answer);
  if (exchange) return reader.end(ctx, false);
  // Errors of the callbacks and of the context pass through unchanged; below them lies the transport.
  if (exchange.error().as<net::TransportFailure>() == nullptr) return core::fail(exchange.error());
  // Without a response head the server was never reached. Once a head has come, the reader decides
  // what a stream broken off midway amounts to.
  if (!answered) return core::fail("Local inference unavailable");
  return reader.end(ctx, true);
}

}  // namespace

core::Result<Job> jobFromJSON(const json& value) {
  if (!value.is_object()) return core::fail("job is not an object");
  // Absent and null members keep their zero value, as a missing member of a Go-style record would.
  auto field = [&](const char* name) -> const json* {
    auto it = value.find(name);
    return it == value.end() || it->is_null() ? nullptr : &*it;
  };
  auto stringMember = [&](const char* name, std::string& out) {
    const json* v = field(name);
    if (v != nullptr && !v->is_string()) return false;
    if (v != nullptr) out = v->get<std::string>();
    return true;
  };
  auto integerMember = [&](const char* name, int64_t& out) {
    const json* v = field(name);
    if (v == nullptr) return true;
    // A number written with a fraction, such as 8.0, is a float to the parser and is refused.
    if (!v->is_number_integer()) return false;
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative in the conversion below without this test.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v->get<int64_t>();
    return true;
  };
  Job work;
  bool ok = stringMember("id", work.ID) && stringMember("lease", work.Lease) &&
            integerMember("leaseUntil", work.LeaseUntil) && stringMember("model", work.Model) &&
            integerMember("maxTokens", work.MaxTokens);
  if (const json* messages = field("messages"); ok && messages != nullptr) {
    ok = messages->is_array();
    for (std::size_t i = 0; ok && i < messages->size(); ++i) {
      const json& message = (*messages)[i];
      // A null message is kept as an empty one, so the count stays true; supportedJob later
      // refuses it for its missing role.
      ok = message.is_null() || message.is_object();
      ChatMessage decoded;
      if (message.is_object()) {
        for (const auto& [name, member] : message.items()) {
          ok = ok && member.is_string();
          if (ok) decoded[name] = member.get<std::string>();
        }
      }
      work.Messages.push_back(std::move(decoded));
    }
  }
  if (!ok) return core::fail("job has a member of the wrong type");
  return work;
}

std::string JobResult::json() const {
  // The type is spelled out because inside this method `json` names the method itself.
  nlohmann::json out = {{"id", ID}, {"lease", Lease}};
  if (Answer) out["answer"] = *Answer;
  if (CompletionTokens) out["completionTokens"] = *CompletionTokens;
  if (InferenceMs) out["inferenceMs"] = *InferenceMs;
  if (Error) out["error"] = *Error;
  return dump(out);
}

core::Result<std::chrono::milliseconds> jobTimeLimit(int64_t nowMs, int64_t leaseUntil, const InferenceLimits& limits) {
  int64_t limit = limits.jobLimit.count();
  // With the default limits and now at 1,000,000, a lease end of 1,060,000 leaves 55,000 ms, one
  // of 1,200,000 is cut to the 140,000 job limit, and one of 1,005,000 leaves 0 and fails.
  if (leaseUntil > 0) limit = std::min(limit, leaseUntil - limits.leaseMargin.count() - nowMs);
  if (limit <= 0) return core::fail("Job lease expired");
  return std::chrono::milliseconds(limit);
}

core::Result<void> checkLocalContext(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey,
                                     const json& request, int64_t maxTokens) {
  auto isString = [](const json& v) { return v.is_string(); };
  auto isArray = [](const json& v) { return v.is_array(); };

  auto templated = postJSON(ctx, baseURL + "/apply-template", apiKey, request);
  // Asked before the reply is judged, so that Stop or the time limit is reported as such and not
  // as a missing template.
  if (auto err = ctx.err()) return core::fail(*err);
  auto prompt = templated ? replyMember(*templated, "prompt", isString, "") : std::nullopt;
  if (!prompt) return core::fail("Local chat template unavailable");
  const auto& promptText = prompt->get_ref<const std::string&>();
  if (promptText.empty() || promptText.size() > kMaxPromptBytes) return core::fail("Invalid local chat template");

  // The templated text spells out the model's control markers; parse_special has them counted as
  // the special tokens they become, not as ordinary text.
  auto tokenized = postJSON(ctx, baseURL + "/tokenize", apiKey,
                            {{"content", promptText}, {"add_special", true}, {"parse_special", true}});
  if (auto err = ctx.err()) return core::fail(*err);
  auto tokens = tokenized ? replyMember(*tokenized, "tokens", isArray, json::array()) : std::nullopt;
  if (!tokens) return core::fail("Local tokenizer unavailable");
  // The server runs without context shifting: a conversation that does not fit would fail mid-answer.
  auto count = static_cast<int64_t>(tokens->size());
  // A prompt of 1912 tokens with 128 for the answer gives exactly 2048 and passes; 1913 does not.
  // A count of zero means the reply held no usable tokens.
  if (count == 0 || maxTokens < 0 || count + maxTokens + kTokenReserve > kContextTokens) {
    return core::fail("Conversation exceeds the loaded model context");
  }
  return {};
}

InferenceOutcome runInference(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey,
                              const inference::Progress& progress, const LocalModel& profile, const Job& work,
                              const InferenceLimits& limits) {
  InferenceOutcome outcome;
  outcome.result.ID = work.ID;
  outcome.result.Lease = work.Lease;
  // Moves the outcome out, so each use must return at once. The id and lease are set before it,
  // which keeps them in every failed outcome.
  auto failed = [&](core::Error err) {
    outcome.status = core::fail(std::move(err));
    return std::move(outcome);
  };
  if (!supportedJob(profile, work)) return failed(core::Error("Unsupported job"));
  if (!loopbackAddress(baseURL)) return failed(core::Error("Local model must use loopback"));

  // The lease end is in Unix time, so this needs the system clock; the duration further down is
  // measured separately.
  auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto timeLimit = jobTimeLimit(nowMs.count(), work.LeaseUntil, limits);
  if (!timeLimit) return failed(timeLimit.error());
  // One limit covers the context check and the completion together, so a slow template or
  // tokenizer call leaves less time for the answer.
  auto jobCtx = core::withTimeout(ctx, *timeLimit).ctx;

  json request = chatRequest(profile, work);
  if (auto fits = checkLocalContext(jobCtx, baseURL, apiKey, request, work.MaxTokens); !fits) return failed(fits.error());

  // Started after the context check, so templating and tokenizing do not count as inference time.
  auto start = core::Clock::now();
  auto streamed = streamCompletion(jobCtx, baseURL, apiKey, request, progress);
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(core::Clock::now() - start);
  if (!streamed) return failed(streamed.error());
  // A stream without a count is accepted and the count stays absent from the result.
  if (streamed->completionTokens && *streamed->completionTokens > work.MaxTokens) {
    return failed(core::Error("Invalid inference token count"));
  }
  outcome.result.Answer = std::move(streamed->answer);
  outcome.result.CompletionTokens = streamed->completionTokens;
  // 1,234,567 microseconds become 1234.567 ms, while 400 become 1.0 and not 0.4.
  outcome.result.InferenceMs = std::max(1.0, static_cast<double>(elapsed.count()) / 1000.0);
  return outcome;
}

bool modelServerHealthy(const core::Context& ctx, const std::string& baseURL, const std::string& apiKey) {
  std::string status;
  auto r = requestJSON(ctx, "GET", baseURL + "/health", apiKey, {}, [&](std::string_view text) {
    auto value = core::parseJSON(text);
    // The object test must come first, because value() throws on any other JSON type.
    if (!value || !value->is_object()) return core::Result<void>(core::fail("health reply is not a JSON object"));
    return readString(value->value("status", nlohmann::json()), status);
  });
  return r && status == "ok";
}

}  // namespace provider
