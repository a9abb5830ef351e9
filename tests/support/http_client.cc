/*
 * Runs one blocking libcurl transfer per call and gathers the outcome in an HttpReply. While
 * curl_easy_perform runs, libcurl hands body pieces to onBody and header lines to onHeader, which
 * append to that reply through the user pointers. An HTTP error status is an ordinary reply; only
 * a failed transfer fills the error text.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace testsupport {

// Returns the first match when a header is repeated. A missing header and one with an empty value
// both give the empty text.
std::string HttpReply::header(const std::string& lowercaseName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowercaseName) return v;
  }
  return "";
}

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl aborts the transfer when a callback returns any other count than it was given.
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  // The status line, such as "HTTP/1.1 200 OK", and the blank line that ends the headers have no
  // colon and are skipped.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpReply*>(user)->headers.emplace_back(name, value);
  }
  return size * n;
}

}  // namespace

HttpReply httpRequest(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                      const std::string& body) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // No automatic "Expect: 100-continue" and no default content type: send exactly what the test says.
  list = curl_slist_append(list, "Expect:");
  if (method == "POST") list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (method == "HEAD") {
    // Besides sending HEAD, this keeps libcurl from waiting for a body that Content-Length
    // announces but that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so body must stay alive until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method != "GET") {
    // Methods that arrive here are sent without the body argument.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  // Stays 0 when no response arrived, for example after a refused connection.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to this list during the transfer, so it can be freed only now.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace testsupport
