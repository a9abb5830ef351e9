/*
 * Answers the model server's HTTP requests with scripted, repeatable replies. handle() checks
 * loading state, key, method and body in a fixed order, then renders a template, tokenizes a text
 * or passes on to chat(). Token counts are plain word counts, shared by the tokenize route and the
 * usage figures. chat() sends the configured reply either as one JSON object or as a list of
 * events prepared in full before streaming starts. The loaded flag is atomic because the loading
 * thread sets it while requests are being handled.
 */
#include "server.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

namespace fakellama {

namespace {

using json = nlohmann::json;

void reply(net::HttpResponse& res, int status, const json& body) {
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.body = body.dump();
}

void error(net::HttpResponse& res, int status, const std::string& message, const std::string& type) {
  reply(res, status, json{{"error", {{"code", status}, {"message", message}, {"type", type}}}});
}

// Splits on whitespace and drops runs of it, so a reply put together again from these words has
// single spaces: "a  b" becomes "a b".
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The Qwen chat template, as llama.cpp renders it with --jinja for a conversation without tools.
std::string renderChatML(const json& messages) {
  std::string prompt;
  for (const auto& m : messages) {
    prompt += "<|im_start|>" + m.at("role").get<std::string>() + "\n" + m.at("content").get<std::string>() + "<|im_end|>\n";
  }
  return prompt + "<|im_start|>assistant\n";
}

// Deterministic token ids: one per word.
json tokenize(const std::string& text) {
  json tokens = json::array();
  // Ids fall in 0 to 150999, and within one run the same word gets the same id.
  for (const auto& w : words(text)) tokens.push_back(static_cast<int>(std::hash<std::string>{}(w) % 151000));
  return tokens;
}

}  // namespace

void ModelServer::handle(const net::HttpRequest& req, net::HttpResponse& res) {
  // Health comes before the key check, so a caller can poll for readiness without the key.
  if (req.path == "/health" || req.path == "/v1/health") {
    if (!loaded_) return error(res, 503, "Loading model", "unavailable_error");
    return reply(res, 200, json{{"status", "ok"}});
  }
  auto auth = req.header("Authorization");
  if (!auth || *auth != "Bearer " + args_.apiKey) return error(res, 401, "Invalid API Key", "authentication_error");
  // Tested after the key, so a wrong key gets 401 even while the model is loading.
  if (!loaded_) return error(res, 503, "Loading model", "unavailable_error");
  if (req.method != "POST") return error(res, 404, "File Not Found", "not_found_error");

  // With exceptions off, bad JSON yields a discarded value, which is not an object; malformed and
  // non-object bodies thus share one 400.
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return error(res, 400, "Invalid request body", "invalid_request_error");
  try {
    if (req.path == "/apply-template") {
      return reply(res, 200, json{{"prompt", renderChatML(body.at("messages"))}});
    }
    if (req.path == "/tokenize") {
      return reply(res, 200, json{{"tokens", tokenize(body.at("content").get<std::string>())}});
    }
    if (req.path == "/v1/chat/completions" || req.path == "/chat/completions") return chat(req, res);
  } catch (const json::exception& e) {
    // Missing fields and wrong types found by the renderer, the tokenizer or chat() all end here
    // as a 400.
    return error(res, 400, e.what(), "invalid_request_error");
  }
  error(res, 404, "File Not Found", "not_found_error");
}

void ModelServer::chat(const net::HttpRequest& req, net::HttpResponse& res) {
  json body = json::parse(req.body);
  const json& messages = body.at("messages");
  int maxTokens = body.value("max_tokens", 128);
  std::vector<std::string> answer = words(config_.reply);
  if (static_cast<int>(answer.size()) > maxTokens) answer.resize(static_cast<std::size_t>(maxTokens));
  // Counts the words of the rendered prompt, markers included. A single user message "Hi there"
  // gives 4, because each marker sticks to the word next to it.
  int promptTokens = static_cast<int>(tokenize(renderChatML(messages)).size());
  int completionTokens = static_cast<int>(answer.size());
  json usage{{"completion_tokens", completionTokens}, {"prompt_tokens", promptTokens},
             {"total_tokens", completionTokens + promptTokens}};
  long long created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json base{{"id", "chatcmpl-fake"}, {"created", created}, {"model", args_.alias}, {"system_fingerprint", "b10107-fake"}};

  if (!body.value("stream", false)) {
    std::string text;
    for (std::size_t i = 0; i < answer.size(); ++i) text += (i ? " " : "") + answer[i];
    json out = base;
    out["object"] = "chat.completion";
    out["choices"] = json::array({{{"index", 0}, {"finish_reason", "stop"},
                                   {"message", {{"role", "assistant"}, {"content", text}}}}});
    out["usage"] = usage;
    return reply(res, 200, out);
  }

  // contains() must come first: operator[] would insert a null for a missing key, and value()
  // throws on null.
  bool includeUsage = body.contains("stream_options") && body["stream_options"].value("include_usage", false);
  std::vector<std::string> events;
  // Every chunk starts from base, so id, creation time and model stay the same across the stream.
  auto chunk = [&](json choices) {
    json c = base;
    c["object"] = "chat.completion.chunk";
    c["choices"] = std::move(choices);
    return c;
  };
  events.push_back(chunk(json::array({{{"index", 0}, {"finish_reason", nullptr},
                                       {"delta", {{"role", "assistant"}, {"content", nullptr}}}}})).dump());
  for (std::size_t i = 0; i < answer.size(); ++i) {
    // The space leads each word but the first, so the joined pieces equal the unstreamed text.
    std::string piece = (i ? " " : "") + answer[i];
    events.push_back(chunk(json::array({{{"index", 0}, {"finish_reason", nullptr}, {"delta", {{"content", piece}}}}})).dump());
    // Slips one cut-off JSON event in after the first word; the valid events still follow.
    if (i == 0 && config_.malformedStream) events.push_back("{\"choices\": [");
  }
  events.push_back(chunk(json::array({{{"index", 0}, {"finish_reason", "stop"}, {"delta", json::object()}}})).dump());
  // The usage chunk has an empty choices array, so clients must not assume a first choice. A
  // three-word answer with usage makes seven events, [DONE] included.
  if (includeUsage) {
    json last = chunk(json::array());
    last["usage"] = usage;
    events.push_back(last.dump());
  }
  if (!config_.omitDone) events.push_back("[DONE]");

  res.status = 200;
  res.setHeader("Content-Type", "text/event-stream");
  res.setHeader("Cache-Control", "no-cache");
  core::Context ctx = req.ctx;
  // Captures copies because the function runs after chat() has returned and its locals are gone.
  res.stream = [events, ctx, pause = std::chrono::milliseconds(config_.tokenMs)](const std::function<bool(std::string_view)>& write) {
    for (const auto& e : events) {
      // A false from write or from the wait ends the stream early, without [DONE].
      if (!write("data: " + e + "\n\n")) return;
      // Tokens arrive one by one, as from a real model.
      if (!ctx.waitFor(pause)) return;
    }
  };
}

}  // namespace fakellama
