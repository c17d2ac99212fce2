// Signers of outgoing requests: each sets the "Authorization" header of a
// request just before its headers are written (Request::authorization).
#ifndef P2P_HTTP_AUTH_H_
#define P2P_HTTP_AUTH_H_

#include <cstdint>
#include <string>

namespace p2p {
namespace http {

class Request;

namespace auth {

class OAuthMacToken {
  public:
    OAuthMacToken(std::string kid, std::string key) : kid_(std::move(kid)), key_(std::move(key)) {}
    // Fresh timestamp and sequence number, then auth().
    void operator()(Request *request);
    void auth(Request *request);

    uint64_t timestamp = 0;
    uint64_t sequence = 0;

  private:
    std::string kid_;
    std::string key_;
};

class Basic {
  public:
    Basic(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
    void operator()(Request *request);

  private:
    std::string user_;
    std::string password_;
};

class BearerToken {
  public:
    explicit BearerToken(std::string token) : token_(std::move(token)) {}
    void operator()(Request *request);

  private:
    std::string token_;
};

}  // namespace auth
}  // namespace http
}  // namespace p2p

#endif  // P2P_HTTP_AUTH_H_
