#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

namespace tarvik {

// The certificates every TLS connection of the run is checked against,
// set up once when the first connection needs them and handed to each new
// connection in place of the store libcurl would read again for it. It
// holds what libcurl itself would load: the CA file (the client's own, or
// libcurl's built-in one) and libcurl's built-in CA directory, with the
// same verification flags; the file's certificates are decoded as chains
// ask for them.
class TrustStore {
 public:
  TrustStore(std::string ca_file, std::string ca_path);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // Called by libcurl for each new TLS connection, before its handshake
  // (the CURLOPT_SSL_CTX_FUNCTION, with the trust store as its data): hands
  // the connection the store, made when the first one asks. Fails with
  // CURLE_SSL_CACERT_BADFILE when the store cannot be made.
  static CURLcode install(CURL* handle, void* ssl_ctx, void* user);

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

// Returns the CA file and directory libcurl would use when told neither.
std::pair<std::string, std::string> built_in_trust();

}  // namespace tarvik
