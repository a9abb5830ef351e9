#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/url.h"
#include "platform/socket.h"
#include "platform/tls_roots.h"

namespace net {

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    auto lower = [](unsigned char c) { return std::tolower(c); };
    if (std::ranges::equal(k, name, {}, lower, lower)) found = v;
  }
  return found;
}

const core::Error& readEnough() {
  static const core::Error err("reply read far enough");
  return err;
}

namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  ResponseHead head;
  core::Clock::time_point lastArrival = core::Clock::now();  // of any byte of the reply
  bool headDone = false;
  const ClientRequest* req = nullptr;
  std::optional<core::Error> callbackError;

  // libcurl reports every header line of every reply; a new status line starts a new head (for
  // example after "100 Continue").
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->lastArrival = core::Clock::now();
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      ex->head = ResponseHead{};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) ex->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    if (line.empty()) {
      // The blank line ends a head. An interim 1xx head is followed by the real one; any other head is
      // delivered now, so that a failure before the first body byte counts as a failure of the body.
      if (ex->head.status >= 200 && !ex->deliverHead()) return 0;
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      ex->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  bool deliverHead() {
    if (headDone) return true;
    headDone = true;
    if (req->onHead) {
      if (auto r = req->onHead(head); !r) {
        callbackError = r.error();
        return false;
      }
    }
    return true;
  }

  static size_t onData(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->lastArrival = core::Clock::now();
    if (!ex->deliverHead()) return CURL_WRITEFUNC_ERROR;
    if (ex->req->onBody) {
      if (auto r = ex->req->onBody(std::string_view(data, size * n)); !r) {
        ex->callbackError = r.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return size * n;
  }
};

core::Error transportFailure(const std::string& reason) { return core::Error::typed(TransportFailure{reason}, reason); }

// The characters of an HTTP token (RFC 9110), which a method must be made of.
bool validMethod(std::string_view method) {
  static constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
  if (method.empty()) return false;
  for (char c : method) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<core::Error> invalidRequest(const ClientRequest& req) {
  if (!validMethod(req.method)) return core::Error("net/http: invalid method \"" + req.method + "\"");
  CURLU* url = curl_url();
  if (url == nullptr) return transportFailure("cannot initialise libcurl");
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, req.url.c_str(), 0);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return core::Error("parse \"" + req.url + "\": " + curl_url_strerror(rc));
  return std::nullopt;
}

// Whether a transfer to `host` (as the URL parser gives it) stays on this machine, where a proxy could
// only get in the way: the loopback address, or a localhost name, which libcurl answers with the loopback
// addresses itself without asking the resolver. (No gate trusts these names; only the proxy is skipped.)
bool staysLocal(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.ends_with('.')) host.pop_back();
  return host == "localhost" || host.ends_with(".localhost") || isLoopback(host);
}

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Chooses the proxy of a transfer. Left alone, libcurl reads the environment's proxy variables (and
// no_proxy) for every transfer; this only keeps loopback and direct transfers away from them, and adds
// HTTP_PROXY, which libcurl skips for plain http because web servers' CGI environments let a request
// header set it. This program is no CGI script, and people set HTTP_PROXY as often as http_proxy.
void chooseProxy(CURL* c, const ClientRequest& req) {
  auto url = parseUrl(req.url);
  if (!req.useProxy || (url && staysLocal(url->host))) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    return;
  }
  if (url && url->scheme == "http" && std::getenv("http_proxy") == nullptr) {
    // Set explicitly, the proxy is still subject to no_proxy/NO_PROXY, which libcurl reads as before.
    if (const char* upper = nonEmptyEnv("HTTP_PROXY")) curl_easy_setopt(c, CURLOPT_PROXY, upper);
  }
}

// Every connection libcurl opens gets the platform's TCP keepalive, so a download whose peer vanished
// fails instead of waiting on a flow that no longer exists.
int onSocket(void*, curl_socket_t socket, curlsocktype) {
  platform::setKeepAlive(static_cast<platform::NativeHandle>(socket));
  return CURL_SOCKOPT_OK;
}

// libcurl's own sockets would be inherited by every child started while a transfer runs (on POSIX it
// creates them without close-on-exec): the platform layer's are not, from their creation on.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  if (address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
  auto opened = platform::openStreamSocket(address->family);
  if (!opened) return CURL_SOCKET_BAD;
  return static_cast<curl_socket_t>(opened->release());
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

core::Result<ResponseHead> perform(const core::Context& ctx, const ClientRequest& req) {
  initCurl();
  if (auto invalid = invalidRequest(req)) return core::fail(*invalid);
  if (auto err = ctx.err()) return core::fail(*err);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return core::fail(transportFailure("cannot initialise libcurl"));

  Exchange ex;
  ex.req = &req;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl adds "Expect: 100-continue" to larger bodies unless told otherwise.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  chooseProxy(c, req);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends while its host name is still being looked up would otherwise wait for the
  // lookup's thread (as long as the system's resolver takes) before returning; this lets the thread
  // finish on its own, so that a stop or a time limit ends the exchange at once.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  if (req.receiveBuffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, req.receiveBuffer);
  if (!req.trustedCA.empty()) {
    curl_blob blob{const_cast<char*>(req.trustedCA.data()), req.trustedCA.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else if (platform::kCurlNativeRoots) {
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_multi_add_handle(multi.get(), c);
  std::atomic<bool> cancelled{false};
  CURLM* m = multi.get();
  // The context wakes the transfer's wait at once; the handles outlive the registration.
  auto wake = ctx.onDone([&cancelled, m] {
    cancelled = true;
    curl_multi_wakeup(m);
  });

  CURLcode result = CURLE_OK;
  bool stalled = false;
  // libcurl's own low-speed limit averages over several seconds and counts whole seconds, so it would
  // fire late and could not be shortened for a test; the wait below checks the limit itself.
  auto pollWait = [&] {
    auto wait = std::chrono::milliseconds(1000);
    if (req.stallLimit.count() > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(ex.lastArrival + req.stallLimit - core::Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    return static_cast<int>(wait.count());
  };
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (cancelled) break;
    if (req.stallLimit.count() > 0 && core::Clock::now() - ex.lastArrival >= req.stallLimit) {
      stalled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, pollWait(), nullptr);
    if (cancelled) break;
  }
  wake.release();
  curl_multi_remove_handle(m, c);

  // A callback that read enough decided the exchange, even if the context ended just after.
  if (ex.callbackError && ex.callbackError->is(readEnough())) return ex.head;
  if (cancelled) return core::fail(*ctx.err());
  if (ex.callbackError) return core::fail(*ex.callbackError);
  if (stalled) {
    return core::fail(transportFailure("no data received for " + std::to_string(req.stallLimit.count()) + " ms"));
  }
  if (result != CURLE_OK) {
    return core::fail(transportFailure(curl_easy_strerror(result)));
  }
  if (!ex.deliverHead()) return core::fail(*ex.callbackError);
  return ex.head;
}

}  // namespace net
