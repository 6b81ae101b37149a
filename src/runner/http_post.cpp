#include "runner/http_post.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

#include "backend/proxy.hpp"
#include "backend/url.hpp"

namespace velto {

namespace {

constexpr long kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Trust what the system's OpenSSL set-up names (SSL_CERT_FILE and SSL_CERT_DIR included), as the backend
// connection does, besides libcurl's own bundle.
CURLcode AddDefaultVerifyPaths(CURL*, void* context, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(context)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// Header lines of every response arrive here; a status line starts a new response (after a redirect), so
// only the final response's fields are kept.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* into) {
  auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(into);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::string HostForProxy(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::expected<HttpResponse, PostFailure> PostOnce(const UploadRequest& request, const HttpPostLimits& limits) {
  const auto fail = [&](std::string text, bool permanent) {
    return std::unexpected(PostFailure{Error{fmt::format("Post \"{}\": {}", request.url, text)}, permanent});
  };
  auto usable = CheckUploadURL(request.url);
  if (!usable) return fail(usable.error().text, true);
  auto url = ParseUrl(request.url);
  auto proxy = ProxyFor(*url);
  if (!proxy) return fail(proxy.error().text, true);

  GlobalInit();
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot make an HTTP client", false);
  curl_slist* rawHeaders = curl_slist_append(nullptr, ("Content-Type: " + request.contentType).c_str());
  // libcurl would otherwise ask for 100-continue above 1 MiB and wait for it.
  rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(rawHeaders, curl_slist_free_all);

  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // The body is sent from the request's own buffer, not copied.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // libcurl bounds the connection and the TLS handshake together.
  const auto connect = url->scheme == "https" ? limits.connect + limits.tlsHandshake : limits.connect;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count() * 1000));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stalled.count()));
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, AddDefaultVerifyPaths);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  // The proxy is ours to choose, so libcurl must not read its own (lower-case only) variables.
  std::string proxyURL;
  if (*proxy) {
    const Proxy& chosen = **proxy;
    proxyURL = fmt::format("{}://{}:{}", chosen.kind == Proxy::Kind::kSocks5 ? "socks5h" : "http",
                           HostForProxy(chosen.host), chosen.port);
    if (chosen.username) curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, chosen.username->c_str());
    if (chosen.password) curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, chosen.password->c_str());
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, proxyURL.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    const std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    const bool permanent = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
    return fail(text, permanent);
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace velto
