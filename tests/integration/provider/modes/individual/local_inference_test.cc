/*
 * Runs jobs through runInference against a scripted HTTP model server and checks three things
 * together: the returned result, the returned status and the requests that reached the server. An
 * accepted job makes three requests in a fixed order: template, tokenizer, then streamed
 * completion. The tests therefore use the request count to tell how far a job got. A failed job
 * must still return a result that names its id and lease but holds no answer. Jobs start from one
 * valid sample, and the table tests change one thing per row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "provider/modes/individual/local_inference.h"
#include "support/model_server.h"

namespace provider {
namespace {

using json = nlohmann::json;
using testsupport::replyJSON;
using testsupport::replyStream;
using testsupport::ScriptedModelServer;

const std::string kKey(64, 'a');
const std::string kServedAlias = "tessaryn-demo-qwen";
const std::string& kPrompt = testsupport::kModelPrompt;
const std::string& kDone = testsupport::kSseDone;

std::string content(const std::string& text) { return testsupport::sseContent(text); }
std::string usage(int count) { return testsupport::sseUsage(count); }

// LeaseUntil is compared with wall-clock time in milliseconds since the epoch, so this uses
// system_clock. Elapsed time in the time limit test uses steady_clock instead, which clock
// adjustments cannot move.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ChatMessage user(std::string text) { return {{"role", "user"}, {"content", std::move(text)}}; }
ChatMessage assistant(std::string text) { return {{"role", "assistant"}, {"content", std::move(text)}}; }

// A job that passes every check, so a row that changes one field fails for that field alone. Model
// must equal the profile's Alias, the roles end with a user message, and the lease runs for ten
// more minutes. Each call takes a new LeaseUntil, while ID and Lease stay the same.
Job colorJob() {
  return Job{.ID = "0x" + std::string(64, '1'),
             .Lease = std::string(64, '2'),
             .LeaseUntil = nowMs() + 600'000,
             .Model = kServedAlias,
             .Messages = {user("Hi"), assistant("Hello"), {{"role", "user"}, {"content", "Name a color."}, {"name", "ann"}}},
             .MaxTokens = 8};
}

// Built by a lambda that is called at once, so the profile can be const although its fields are
// assigned one by one. It reads kServedAlias, which must stay defined above it because globals in
// one file are initialised in order.
const LocalModel kProfile = [] {
  LocalModel p;
  p.Alias = kServedAlias;
  p.Name = "Qwen2.5 1.5B";
  return p;
}();

// The exact text a result without an answer serialises to. The comparison is by string, which
// works because nlohmann::json writes its keys sorted, id before lease.
std::string idAndLease(const Job& work) {
  return json{{"id", work.ID}, {"lease", work.Lease}}.dump();
}

TEST(InferProfileTest, RunsAJobAgainstTheModelServer) {
  ScriptedModelServer server;
  std::vector<std::string> progress;
  Job work = colorJob();
  // The callback receives the whole answer so far, not the newest piece: first "Blue", then "Blue
  // sky".
  auto [result, status] = runInference(core::Context::background(), server.baseURL(), kKey,
                                       [&](const std::string& answer) { progress.push_back(answer); }, kProfile, work);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // status that holds a value.
  ASSERT_TRUE(status.has_value()) << status.error().message();

  EXPECT_EQ(result.Answer, "Blue sky");
  EXPECT_EQ(result.CompletionTokens, 2);
  ASSERT_TRUE(result.InferenceMs.has_value());
  EXPECT_GE(*result.InferenceMs, 1.0);
  EXPECT_EQ(progress, (std::vector<std::string>{"Blue", "Blue sky"}));
  // Parsed before comparing, so key order does not matter here. The measured time is taken from
  // the result itself because it differs on each run.
  EXPECT_EQ(json::parse(result.json()),
            (json{{"id", work.ID}, {"lease", work.Lease}, {"answer", "Blue sky"}, {"completionTokens", 2},
                  {"inferenceMs", *result.InferenceMs}}));

  auto requests = server.requests();
  // Must be an ASSERT, since the lines below index the first three requests.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
  }
  // The conversation is checked with the very request that is then streamed, members in alphabetical order.
  std::string chatRequest =
      R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":8,"messages":[)"
      R"({"content":"You are Tessaryn AI. Answer clearly and briefly in the language of the user. Do not claim to access live blockchain data.","role":"system"},)"
      R"({"content":"Hi","role":"user"},{"content":"Hello","role":"assistant"},{"content":"Name a color.","name":"ann","role":"user"}],)"
      R"("model":"tessaryn-demo-qwen","stream":true,"stream_options":{"include_usage":true},"temperature":0.3})";
  EXPECT_EQ(requests[0].path, "/apply-template");
  // Compared as raw text, so member order counts too. The job has three messages but the request
  // has four, because a system message is put in front. The optional name "ann" is kept, and
  // max_tokens is the job's MaxTokens.
  EXPECT_EQ(requests[0].body, chatRequest);
  EXPECT_EQ(requests[1].path, "/tokenize");
  // The tokenizer gets the prompt text made from the template, not the chat messages, so the count
  // includes whatever the template adds.
  EXPECT_EQ(json::parse(requests[1].body), (json{{"content", kPrompt}, {"add_special", true}, {"parse_special", true}}));
  EXPECT_EQ(requests[2].path, "/v1/chat/completions");
  EXPECT_EQ(requests[2].body, chatRequest);
}

TEST(InferProfileTest, RefusesJobsAndAddressesWithoutContactingTheServer) {
  ScriptedModelServer server;
  std::string ok = server.baseURL();
  std::string emoji = "\xf0\x9f\x98\x80";
  std::string bmp3000;
  for (int i = 0; i < 3'000; ++i) bmp3000 += "\xc3\xa9";  // é: one UTF-16 unit, two bytes
  // Each emoji is four bytes but two UTF-16 units, so 1,500 of them make 3,000 units and one more
  // "a" makes 3,001, which is refused. The 3,000 two-byte characters above take 6,000 bytes and
  // are accepted, so the limit counts units and not bytes.
  std::string emoji1500;
  for (int i = 0; i < 1'500; ++i) emoji1500 += emoji;

  // Rows that use ok change the job; rows with an empty change alter only the address. Limits are
  // tested on both sides: 8 messages pass and 9 fail, 128 tokens pass and 129 fail. A lease with 4
  // s left already counts as expired, while LeaseUntil 0 means no lease end.
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    std::string baseURL;
    std::string error;  // empty: accepted
  } cases[] = {
      {"system message", [](Job& j) { j.Messages.insert(j.Messages.begin(), ChatMessage{{"role", "system"}, {"content", "x"}}); }, ok,
       "Unsupported job"},
      {"last message from the assistant", [](Job& j) { j.Messages.push_back(assistant("Red.")); }, ok, "Unsupported job"},
      {"9 messages",
       [](Job& j) {
         // Four pairs and a closing question give nine messages that still alternate and end with
         // the user, so only the count is wrong.
         j.Messages.clear();
         for (int i = 0; i < 4; ++i) j.Messages.insert(j.Messages.end(), {user("q"), assistant("a")});
         j.Messages.push_back(user("q"));
       },
       ok, "Unsupported job"},
      {"8 messages",
       [](Job& j) {
         // Eight messages that begin with the assistant: a history may start that way as long as
         // the user speaks last.
         j.Messages.clear();
         for (int i = 0; i < 4; ++i) j.Messages.insert(j.Messages.end(), {assistant("a"), user("q")});
       },
       ok, ""},
      {"no messages", [](Job& j) { j.Messages.clear(); }, ok, "Unsupported job"},
      {"MaxTokens 0", [](Job& j) { j.MaxTokens = 0; }, ok, "Unsupported job"},
      {"MaxTokens 129", [](Job& j) { j.MaxTokens = 129; }, ok, "Unsupported job"},
      {"MaxTokens 128", [](Job& j) { j.MaxTokens = 128; }, ok, ""},
      {"another model", [](Job& j) { j.Model = "tessaryn-local-qwen3-8b"; }, ok, "Unsupported job"},
      {"role in capitals", [](Job& j) { j.Messages.back()["role"] = "User"; }, ok, "Unsupported job"},
      {"no role", [](Job& j) { j.Messages.back().erase("role"); }, ok, "Unsupported job"},
      {"blank content", [](Job& j) { j.Messages.back()["content"] = " \n\xe3\x80\x80"; }, ok, "Unsupported job"},
      {"invalid UTF-8", [](Job& j) { j.Messages.back()["content"] = "bad \xff"; }, ok, "Unsupported job"},
      {"3,000 BMP characters", [&](Job& j) { j.Messages = {user(bmp3000)}; }, ok, ""},
      {"1,500 emoji and one more", [&](Job& j) { j.Messages = {user(emoji1500 + "a")}; }, ok, "Unsupported job"},
      {"3,001 units over messages",
       [&](Job& j) { j.Messages = {user(std::string(1'500, 'q')), assistant(std::string(1'500, 'a')), user("q")}; }, ok,
       "Unsupported job"},
      {"lease ends in 4 s", [](Job& j) { j.LeaseUntil = nowMs() + 4'000; }, ok, "Job lease expired"},
      {"no lease end", [](Job& j) { j.LeaseUntil = 0; }, ok, ""},
      {"localhost", {}, "http://localhost:" + server.port(), "Local model must use loopback"},
      {"https", {}, "https://127.0.0.1:" + server.port(), "Local model must use loopback"},
      {"user information", {}, "http://user@127.0.0.1:" + server.port(), "Local model must use loopback"},
      {"loopback as user information", {}, "http://127.0.0.1:" + server.port() + "@example.com",
       "Local model must use loopback"},
      {"another address", {}, "http://127.0.0.2:" + server.port(), "Local model must use loopback"},
      {"not a URL", {}, "127.0.0.1:" + server.port(), "Local model must use loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job work = colorJob();
    // Calling an empty std::function throws, so the address rows must skip this step.
    if (c.change) c.change(work);
    // One server serves all rows and its request list keeps growing, so each row compares with the
    // count taken just before its run.
    auto before = server.requests().size();
    auto [result, status] = runInference(core::Context::background(), c.baseURL, kKey, {}, kProfile, work);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(server.requests().size(), before + 3);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
      EXPECT_EQ(result.json(), idAndLease(work));
      // A refusal must come before any network traffic, so neither the key nor the conversation is
      // sent for a bad job or address.
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

TEST(InferProfileTest, ServerRepliesGiveTheirErrors) {
  // This is 2,032. The rows below show that 2,032 prompt tokens pass and 2,033 fail, so prompt and
  // answer together may reach 2,040.
  const int fits = 2'048 - 8 - 8;  // prompt tokens that still leave room for 8 answer tokens
  // Has no usage event, yet a row below accepts it, so a token count from the server is optional.
  std::string stream = content("Blue") + kDone;
  // A count of 1 means the job stopped at the template, 2 at the tokenizer and 3 at the completion
  // or after it. The padded rows show a 1 MiB reading limit: a value that ends before it is
  // accepted despite the extra bytes, while one placed behind 1 MiB of spaces is not found. In the
  // usage row, 9 tokens exceed the 8 the job allows.
  struct Case {
    const char* name;
    // Only the paths named here are replaced; the server keeps its normal replies for the others,
    // which lets a row with one changed route still reach the later steps.
    std::map<std::string, testsupport::Route> routes;
    std::string error;  // empty: accepted
    int requests;       // how far the job got
  } cases[] = {
      {"template refused", {{"/apply-template", replyJSON({{"error", "no"}}, 500)}}, "Local chat template unavailable", 1},
      {"template not JSON", {{"/apply-template", replyStream("<html>", "text/html")}}, "Local chat template unavailable", 1},
      {"empty template", {{"/apply-template", replyJSON({{"prompt", ""}})}}, "Invalid local chat template", 1},
      {"template too long", {{"/apply-template", replyJSON({{"prompt", std::string(65'537, 'p')}})}},
       "Invalid local chat template", 1},
      {"template at its limit", {{"/apply-template", replyJSON({{"prompt", std::string(65'536, 'p')}})}}, "", 3},
      // Both replies are read as every JSON exchange reads them: the first value counts, whatever follows.
      {"template followed by a second value",
       {{"/apply-template", replyStream(json{{"prompt", kPrompt}}.dump() + R"({"prompt":""})", "application/json")}},
       "", 3},
      {"template padded past 1 MiB",
       {{"/apply-template", replyStream(json{{"prompt", kPrompt}}.dump() + std::string(1 << 20, ' '), "application/json")}},
       "", 3},
      {"tokens followed by a second value",
       {{"/tokenize", replyStream(R"({"tokens":[1,2,3]} {"tokens":"none"})", "application/json")}}, "", 3},
      {"tokens padded past 1 MiB",
       {{"/tokenize", replyStream(R"({"tokens":[1,2,3]})" + std::string(1 << 20, '\n'), "application/json")}}, "", 3},
      {"template value ends past 1 MiB",
       {{"/apply-template", replyStream(std::string(1 << 20, ' ') + json{{"prompt", kPrompt}}.dump(), "application/json")}},
       "Local chat template unavailable", 1},
      {"tokenizer refused", {{"/tokenize", replyJSON({{"error", "no"}}, 401)}}, "Local tokenizer unavailable", 2},
      {"tokens of another type", {{"/tokenize", replyJSON({{"tokens", "1 2 3"}})}}, "Local tokenizer unavailable", 2},
      {"no tokens", {{"/tokenize", replyJSON({{"tokens", json::array()}})}}, "Conversation exceeds the loaded model context",
       2},
      {"context full", {{"/tokenize", replyJSON({{"tokens", std::vector<int>(fits, 1)}})}}, "", 3},
      {"context exceeded", {{"/tokenize", replyJSON({{"tokens", std::vector<int>(fits + 1, 1)}})}},
       "Conversation exceeds the loaded model context", 2},
      {"completion refused", {{"/v1/chat/completions", replyJSON({{"error", "busy"}}, 503)}},
       "Invalid local inference response", 3},
      {"completion not streamed", {{"/v1/chat/completions", replyStream(stream, "application/json")}},
       "Invalid local inference response", 3},
      {"stream type in capitals", {{"/v1/chat/completions", replyStream(stream, "Text/Event-Stream")}}, "", 3},
      {"completion status 201", {{"/v1/chat/completions", replyStream(stream, "text/event-stream", 201)}},
       "Invalid local inference response", 3},
      {"more tokens than asked for", {{"/v1/chat/completions", replyStream(content("Blue") + usage(9) + kDone)}},
       "Invalid inference token count", 3},
      {"stream without its end", {{"/v1/chat/completions", replyStream(content("Blue") + usage(1))}},
       "inference stream ended before completion", 3},
  };
  // Not const, because the routes are moved out of each row into its server.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row, so its request count starts at zero and can be compared directly.
    ScriptedModelServer server(std::move(c.routes));
    Job work = colorJob();
    auto [result, status] = runInference(core::Context::background(), server.baseURL(), kKey, {}, kProfile, work);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
      EXPECT_TRUE(result.Answer.has_value());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
      // Also holds for the rows that fail after "Blue" has been streamed: partial text must not
      // appear in the result.
      EXPECT_EQ(result.json(), idAndLease(work));
    }
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests));
  }
}

TEST(InferProfileTest, JobTimeLimitAbandonsAHangingCompletion) {
  // The completion never comes: the handler holds the request until the server closes.
  ScriptedModelServer server({{"/v1/chat/completions", [](const net::HttpRequest& req, net::HttpResponse&) {
                                 req.ctx.waitFor(std::chrono::seconds(60));
                               }}});
  // The lease has ten minutes left, far beyond the 5 s margin, so the 300 ms job limit is what
  // ends this job.
  InferenceLimits limits{.jobLimit = std::chrono::milliseconds(300), .leaseMargin = std::chrono::seconds(5)};
  auto started = std::chrono::steady_clock::now();
  auto [result, status] = runInference(core::Context::background(), server.baseURL(), kKey, {}, kProfile, colorJob(), limits);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().is(core::deadlineExceeded())) << status.error().message();
  // 30 s leaves room for a slow machine but is half the handler's 60 s wait, so a job that sat out
  // the handler would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A second colorJob() serves for comparison because only ID and Lease are used, and those are
  // constant.
  EXPECT_EQ(result.json(), idAndLease(colorJob()));
}

TEST(InferProfileTest, CancellingTheJobStopsTheStream) {
  ScriptedModelServer server;
  // The callback copies cancel through an init-capture, since some compilers reject capturing a
  // structured binding directly.
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  std::vector<std::string> progress;
  auto [result, status] = runInference(
      ctx, server.baseURL(), kKey,
      [&, cancel = cancel](const std::string& answer) {
        progress.push_back(answer);
        // Cancels from inside the callback, while the stream is still being read. The error must
        // still match canceled() although a cause of its own is given.
        cancel(core::Error("job withdrawn"));
      },
      kProfile, colorJob());
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().is(core::canceled())) << status.error().message();
  // The normal stream would go on to "Blue sky", so a single entry proves that nothing was
  // reported after the cancellation.
  EXPECT_EQ(progress, std::vector<std::string>{"Blue"});
  EXPECT_FALSE(result.Answer.has_value());
}

}  // namespace
}  // namespace provider
