#include "api/trust_store.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace tarvik {
namespace {

// Returns the length of the DER element at the start of `der` (header and
// contents), or 0 when it is cut short or longer than 4 GiB.
std::size_t der_element_length(std::string_view der, std::size_t* header = nullptr) {
  if (der.size() < 2) return 0;
  std::size_t length = static_cast<unsigned char>(der[1]);
  std::size_t at = 2;
  if (length >= 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return 0;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(der[at++]);
  }
  if (length > der.size() - at) return 0;
  if (header != nullptr) *header = at;
  return at + length;
}

// Returns the subject of a DER certificate without decoding the rest of it
// (its public key above all), or nothing when its layout is not the usual.
X509_NAME* certificate_subject(std::string_view der) {
  std::size_t header = 0;
  const auto enter = [&](std::string_view element) -> std::string_view {
    const std::size_t length = der_element_length(element, &header);
    return length == 0 ? std::string_view() : element.substr(header, length - header);
  };
  std::string_view tbs = enter(enter(der));  // Certificate, then TBSCertificate
  if (!tbs.empty() && static_cast<unsigned char>(tbs[0]) == 0xa0) tbs.remove_prefix(der_element_length(tbs));
  for (int field = 0; field < 4 && !tbs.empty(); ++field) {  // serial, signature, issuer, validity
    const std::size_t length = der_element_length(tbs);
    tbs = length == 0 ? std::string_view() : tbs.substr(length);
  }
  const std::size_t length = der_element_length(tbs);
  if (length == 0) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(tbs.data());
  return d2i_X509_NAME(nullptr, &bytes, static_cast<long>(length));
}

// The certificates of a CA file, found by subject and decoded only when a
// chain asks for one, as OpenSSL's CA directory lookup does with its files:
// decoding all of them up front (their public keys above all) costs more
// than the rest of a run.
class CaFileIndex {
 public:
  CaFileIndex() = default;
  CaFileIndex(const CaFileIndex&) = delete;
  CaFileIndex& operator=(const CaFileIndex&) = delete;
  ~CaFileIndex() {
    for (Entry& entry : entries_) {
      X509_NAME_free(entry.subject);
      X509_free(entry.certificate);
    }
  }

  // Reads the PEM certificates of the file into the index; a certificate
  // whose subject cannot be found cheaply goes into `store` at once. Fails
  // when the file cannot be read or holds no certificate.
  bool load(const std::string& path, X509_STORE* store) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) return false;
    std::size_t read = 0;
    for (const std::string_view kind :
         {std::string_view("CERTIFICATE"), std::string_view("TRUSTED CERTIFICATE")}) {
      const std::string begin = "-----BEGIN " + std::string(kind) + "-----";
      const std::string end = "-----END " + std::string(kind) + "-----";
      for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
        const std::size_t from = at + begin.size();
        const std::size_t to = text.find(end, from);
        if (to == std::string::npos) return false;
        at = to + end.size();
        std::string base64;
        for (std::size_t i = from; i < to; ++i) {
          if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t') base64 += text[i];
        }
        Entry entry{.der = std::string(base64.size(), '\0'), .trusted_form = kind != "CERTIFICATE"};
        const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(entry.der.data()),
                                            reinterpret_cast<const unsigned char*>(base64.data()),
                                            static_cast<int>(base64.size()));
        if (decoded < 0) return false;
        // The decoder counts the padding as zero bytes.
        std::size_t padding = 0;
        for (auto c = base64.rbegin(); c != base64.rend() && *c == '=' && padding < 2; ++c) ++padding;
        if (static_cast<std::size_t>(decoded) < padding) return false;
        entry.der.resize(static_cast<std::size_t>(decoded) - padding);
        entry.subject = certificate_subject(entry.der);
        if (entry.subject == nullptr) {
          if (!decode(entry) || X509_STORE_add_cert(store, entry.certificate) != 1) return false;
        }
        entries_.push_back(std::move(entry));
        ++read;
      }
    }
    return read > 0;
  }

  // Called by OpenSSL when a chain needs a certificate with this subject
  // that the store does not hold yet: adds every one of the file's to the
  // store and hands back the first.
  static int find(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
    if (type != X509_LU_X509) return 0;
    auto* index = static_cast<CaFileIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    X509* first = nullptr;
    for (Entry& entry : index->entries_) {
      if (entry.subject == nullptr || X509_NAME_cmp(entry.subject, name) != 0) continue;
      if (entry.certificate == nullptr) {
        if (!decode(entry) || X509_STORE_add_cert(store, entry.certificate) != 1) continue;
      }
      if (first == nullptr) first = entry.certificate;
    }
    if (first == nullptr || X509_OBJECT_set1_X509(found, first) != 1) return 0;
    // The caller takes `found` as borrowed from the store (as from OpenSSL's
    // own lookups) and never releases it, so the reference set1 took is
    // given back: the store and the index still hold theirs.
    X509_free(first);
    return 1;
  }

 private:
  struct Entry {
    X509_NAME* subject = nullptr;
    std::string der;
    bool trusted_form = false;  // "TRUSTED CERTIFICATE", with OpenSSL's trust settings after it
    X509* certificate = nullptr;
  };

  static bool decode(Entry& entry) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.der.data());
    const long length = static_cast<long>(entry.der.size());
    entry.certificate =
        entry.trusted_form ? d2i_X509_AUX(nullptr, &bytes, length) : d2i_X509(nullptr, &bytes, length);
    return entry.certificate != nullptr;
  }

  std::vector<Entry> entries_;
};

}  // namespace

struct TrustStore::Store {
  Store(std::string ca_file, std::string ca_path)
      : ca_file_(std::move(ca_file)), ca_path_(std::move(ca_path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    X509_STORE_free(store_);
    X509_LOOKUP_meth_free(method_);
  }

  X509_STORE* store() {
    if (store_ != nullptr || failed_) return store_;
    X509_STORE* made = X509_STORE_new();
    if (made == nullptr || !add_file(made) ||
        (!ca_path_.empty() && X509_STORE_load_path(made, ca_path_.c_str()) != 1)) {
      X509_STORE_free(made);
      failed_ = true;
      return nullptr;
    }
    // As libcurl sets them: a trusted intermediate is an anchor of its own,
    // and trusted certificates are preferred over those the server sends.
    X509_STORE_set_flags(made, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    store_ = made;
    return store_;
  }

  bool add_file(X509_STORE* store) {
    if (ca_file_.empty()) return true;
    if (!index_.load(ca_file_, store)) return false;
    method_ = X509_LOOKUP_meth_new("tarvik CA file");
    if (method_ == nullptr || X509_LOOKUP_meth_set_get_by_subject(method_, &CaFileIndex::find) != 1)
      return false;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method_);
    return lookup != nullptr && X509_LOOKUP_set_method_data(lookup, &index_) == 1;
  }

  std::string ca_file_;
  std::string ca_path_;
  CaFileIndex index_;
  X509_LOOKUP_METHOD* method_ = nullptr;
  X509_STORE* store_ = nullptr;
  bool failed_ = false;
};

TrustStore::TrustStore(std::string ca_file, std::string ca_path)
    : store_(std::make_unique<Store>(std::move(ca_file), std::move(ca_path))) {}

TrustStore::~TrustStore() = default;

CURLcode TrustStore::install(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = static_cast<TrustStore*>(user)->store_->store();
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

std::pair<std::string, std::string> built_in_trust() {
  std::pair<std::string, std::string> paths;
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return paths;
  const char* file = nullptr;
  const char* path = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) paths.first = file;
  if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) paths.second = path;
  curl_easy_cleanup(probe);
  return paths;
}

}  // namespace tarvik
