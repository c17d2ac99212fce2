/*
 * Sets the Authorization header of a request from a MAC token, a user and password, or a bearer
 * token. The MAC form draws a fresh timestamp and nonce for each call, then auth() signs the
 * request's content. Method, path, query, host and X-Package must therefore be final before it
 * runs.
 */
#include "http/auth.h"

#include <arpa/inet.h>
#include <event2/util.h>

#include "core/utils.h"
#include "http/message.h"

namespace p2p {
namespace http {
namespace auth {

void OAuthMacToken::operator()(Request *request) {
    timestamp = time::internetMilliSecond();
    // A nonce must not be guessable; 64 bits from the secure generator.
    evutil_secure_rng_get_bytes(&sequence, sizeof sequence);
    // Clears the top bit, so the number also fits a signed 64-bit integer.
    sequence &= 0x7fffffffffffffffULL;
    auth(request);
}

void OAuthMacToken::auth(Request *request) {
    const std::string ts = std::to_string(timestamp);
    std::string path = request->path;
    std::string host = request->host;
    in_addr a4;
    const std::string bare = host.substr(0, host.find(':'));
    // When the host is an IPv4 literal, the first path segment is signed as the host: "/h/v1/x"
    // gives host "h" and path "/v1/x", and "/h" gives path "/". Only the local copies change, not
    // the request.
    if (inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
        const std::string rest = path.empty() ? std::string() : path.substr(1);
        const size_t slash = rest.find('/');
        host = rest.substr(0, slash);
        path = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    const char *method = strHttpMethod(request->method);
    std::string text = std::string(method ? method : "") + " " + path;
    if (!request->query.empty()) text += "?" + request->query;
    text += " HTTP/1.1\n" + ts + "\n" + host + "\n";
    const std::string *package = request->header("X-Package");
    if (package) text += *package + "\n";
    const std::string mac = base64::encode(hmac::SHA256Raw(key_, text.data(), text.size()));
    std::string value =
        "MAC kid=" + kid_ + " ts=" + ts + " seq-nr=" + std::to_string(sequence) + " mac=" + mac;
    // Names the extra signed line, so it appears only when X-Package was signed.
    if (package) value += " h=host:x-package";
    request->setHeader("Authorization", value);
}

void Basic::operator()(Request *request) {
    request->setHeader("Authorization", "Basic " + base64::encode(user_ + ":" + password_));
}

void BearerToken::operator()(Request *request) {
    request->setHeader("Authorization", "Bearer " + token_);
}

}  // namespace auth
}  // namespace http
}  // namespace p2p
