#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased
  std::string body;
  std::string error;  // transport failure, empty on success

  std::string header(const std::string& lowercaseName) const;
};

// A plain HTTP/1.1 request through libcurl; `headers` are "Name: value" lines and may replace Host.
HttpReply httpRequest(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
                      const std::string& body = "");

}  // namespace testsupport
