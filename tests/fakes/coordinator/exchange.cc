/*
 * Implements the lookups on a received request and the builders for common replies. The builders
 * fill a plain Reply that the caller can still change, for example to add a fault.
 */
#include "fakes/coordinator/exchange.h"

#include <strings.h>

namespace fakes {

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first, so a name that merely begins with the wanted one doesn't
    // match and the comparison stays within both strings.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Received::bearer() const {
  auto auth = header("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme matches in any case, so "bearer abc" gives "abc". "Bearer " with nothing after it
  // gives an empty string, not nullopt.
  if (!auth || auth->size() < scheme.size() || strncasecmp(auth->data(), scheme.data(), scheme.size()) != 0) {
    return std::nullopt;
  }
  return auth->substr(scheme.size());
}

nlohmann::json Received::json() const { return nlohmann::json::parse(body, nullptr, false); }

// Appends without replacing, so setting a name twice leaves both entries.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.header("Content-Type", "application/json");
  return r;
}

Reply Reply::error(int status, std::string text) { return json(status, {{"error", std::move(text)}}); }

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.header("Content-Type", std::move(contentType));
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.header("Location", std::move(location));
  return r;
}

}  // namespace fakes
