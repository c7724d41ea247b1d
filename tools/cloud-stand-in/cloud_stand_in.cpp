/*
 * Runs a fake HTTPS service inside the calling process, with keys and certificates made at
 * construction. The constructor starts two TLS servers on loopback, one under the test authority
 * and one under an unrelated authority, both feeding Impl::handle, and opens a listening socket
 * that nothing accepts from. handle records the request, picks a fault, builds the answer with
 * service_answer, then lets apply_fault alter it before sending. Server threads and the public
 * setters share Impl's state under its mutex, while UpdateRoutes keeps its own lock. The
 * destructor stops the servers and joins their threads before that state goes away.
 */
#include "quorvel/tools/cloud_stand_in.hpp"

#include "content_routes.hpp"
#include "update_routes.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "quorvel/base/text.hpp"

namespace quorvel::tools {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("cloud stand-in: ") + what);
}

Key ec_key() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(k != nullptr, "EC key");
  return k;
}

// Builds one extension from OpenSSL's text form and appends it. The context carries both
// certificates because "hash" is computed from the subject's public key and "keyid:always" is
// taken from the issuer's key identifier, so the key must be set first and the issuer must already
// hold its identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` with `issuer_key` (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               long serial) {
  Cert cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_authority_key_identifier, "keyid:always");
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
    add_ext(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers the fields and extensions above; a later
  // change would invalidate it. X509_sign returns the signature's size, or 0 on failure.
  check(X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "certificate signature");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Looks up the name taken from a "/fault/" path. A name outside the table, "slow" for one, gives
// Fault::none, so the path then returns its normal answer; the remaining faults are reached
// through set_fault.
Fault fault_by_name(std::string_view name) {
  static const std::pair<std::string_view, Fault> names[] = {
      {"error_code", Fault::error_code},
      {"error_number", Fault::error_number},
      {"html", Fault::html},
      {"empty", Fault::empty},
      {"json_null", Fault::json_null},
      {"redirect", Fault::redirect},
      {"broken", Fault::broken},
      {"at_cap", Fault::at_cap},
      {"over_cap", Fault::over_cap},
      {"bad_signature", Fault::bad_signature}};
  for (const auto& [n, f] : names)
    if (n == name) return f;
  return Fault::none;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::equal_ascii_nocase(n, name)) return v;
  return std::nullopt;
}

// Holds what the server threads and the public methods share. mutex guards the recorded requests,
// faults, answer texts, last_nonce and content, while updates locks itself. Keys, certificates and
// ports are written in the constructor and only read afterwards.
struct CloudStandIn::Impl {
  Key sign_key;
  Key ca_key, server_key, rogue_key;
  Cert ca_cert, server_cert, rogue_ca, rogue_cert;
  std::filesystem::path dir;
  std::unique_ptr<httplib::SSLServer> server, rogue;
  int port = 0, rogue_port = 0, silent_port = 0;
  int silent_fd = -1;
  std::thread server_thread, rogue_thread;

  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, RouteFault> faults;
  std::string catalog = "[]", news = "[]", messages = "[]";
  std::string pair_answer = "{}", publish_answer = R"({"version":1})", send_answer = "{}";
  std::string last_nonce;
  UpdateRoutes updates;
  ContentRoutes content;

  void set(std::string Impl::*member, std::string value) {
    std::lock_guard lock(mutex);
    this->*member = std::move(value);
  }

  // Ed25519 does its own hashing, so no digest is named, and the whole message goes through the
  // one-shot EVP_DigestSign. The context is freed before check may throw, so a failed signature
  // does not leak it.
  std::vector<std::uint8_t> sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    const bool ok =
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, sign_key.get()) == 1 &&
        EVP_DigestSign(ctx, sig.data(), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    check(ok && len == 64, "Ed25519 signature");
    return sig;
  }

  // Signs the encoded characters, not the payload bytes, so a verifier must check the text before
  // the dot exactly as received. With padding, the 64-byte signature becomes 88 characters: 21
  // full groups give 84, and the last byte gives two plus "==".
  std::string envelope(std::string_view payload, Alphabet alphabet, bool padding) const {
    const std::string a = encode(payload, alphabet, padding);
    const auto sig = sign(a);
    return a + "." +
           encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()), alphabet,
                  padding);
  }

  // Packs three bytes into 24 bits and emits four 6-bit digits from the top down. One byte left
  // over gives two digits, two bytes give three: "M" is 0x4D, so its digits are 19 and 16, giving
  // "TQ==", or "TQ" without padding. Empty input gives an empty string.
  static std::string encode(std::string_view bytes, Alphabet alphabet, bool padding) {
    static constexpr char standard[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
      const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
      for (int s = 18; s >= 0; s -= 6) out.push_back(standard[(v >> s) & 63]);
    }
    if (bytes.size() - i == 1) {
      const std::uint32_t v = at(i) << 16;
      out += {standard[(v >> 18) & 63], standard[(v >> 12) & 63]};
      if (padding) out += "==";
    } else if (bytes.size() - i == 2) {
      const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
      out += {standard[(v >> 18) & 63], standard[(v >> 12) & 63], standard[(v >> 6) & 63]};
      if (padding) out += "=";
    }
    if (alphabet == Alphabet::url_safe) {
      std::replace(out.begin(), out.end(), '+', '-');
      std::replace(out.begin(), out.end(), '/', '_');
    }
    return out;
  }

  std::string signed_answer(std::string_view payload) const {
    return nlohmann::json{{"signed", envelope(payload, Alphabet::standard, true)}}.dump();
  }

  // The service's own answer to a route: status and body.
  std::pair<int, std::string> service_answer(const std::string& route, const RecordedRequest& req,
                                             const RouteFault& f) {
    // A wrong kind or an array wrapper is put in before signing, so these faults carry a valid
    // signature and exercise the checks a client makes after verifying it.
    auto kind_or = [&](std::string_view k) {
      return f.fault == Fault::wrong_kind ? f.kind : std::string(k);
    };
    auto payload_answer = [&](std::string payload) {
      if (f.fault == Fault::array_payload) payload = "[" + payload + "]";
      return std::pair{200, signed_answer(payload)};
    };
    if (route == "GET /v1/filters")
      return payload_answer(R"({"kind":")" + kind_or("catalog") + R"(","filters":)" + catalog +
                            "}");
    if (route == "GET /v1/news")
      return payload_answer(R"({"kind":")" + kind_or("news") + R"(","items":)" + news + "}");
    if (route == "POST /v1/support/list") {
      std::string nonce;
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object() && body.contains("nonce") && body["nonce"].is_string())
        nonce = body["nonce"].get<std::string>();
      std::string echoed = nonce;
      // Must be read before last_nonce is overwritten below. The first support request has no
      // predecessor, so this fault echoes an empty nonce to it.
      if (f.fault == Fault::stale_nonce) echoed = last_nonce;
      if (f.fault == Fault::upper_nonce)
        for (char& c : echoed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      last_nonce = nonce;
      std::string payload = R"({"kind":")" + kind_or("support") + "\"";
      if (f.fault != Fault::no_nonce) payload += ",\"nonce\":" + nlohmann::json(echoed).dump();
      return payload_answer(payload + ",\"items\":" + messages + "}");
    }
    if (route == "POST /v1/support/send") return {200, send_answer};
    if (route == "POST /v1/studio/pair") return {200, pair_answer};
    if (route == "POST /v1/studio/filters") return {200, publish_answer};
    // Content set by route is consulted after the fixed routes, so it cannot replace one of them.
    // A signed payload wins over a file set for the same route.
    if (const std::string* p = content.payload(route)) return payload_answer(*p);
    if (const std::string* file = content.file(route)) return {200, *file};
    if (route.starts_with("GET /fault/"))
      return payload_answer(R"({"kind":"news","items":[{"id":"n1","ar":"ar","en":"en"}]})");
    return {404, R"({"error":"not_found"})"};
  }

  // What a fault set on the route does to the answer: another status or body, a header, a delay.
  void apply_fault(const RouteFault& f, int& status, std::string& body,
                   httplib::Response& res) const {
    switch (f.fault) {
      case Fault::error_code:
        status = f.status;
        body = nlohmann::json{{"error", f.error_code}}.dump();
        break;
      case Fault::error_number:
        status = 404;
        body = R"({"error":42})";
        break;
      case Fault::html:
        body = "<!doctype html><html><body>Service</body></html>";
        break;
      case Fault::empty:
        body.clear();
        break;
      case Fault::json_null:
        body = "null";
        break;
      case Fault::redirect:
        status = 302;
        res.set_header("Location", "https://127.0.0.1:" + std::to_string(port) + "/v1/news");
        body = nlohmann::json{{"error", f.error_code}}.dump();
        break;
      case Fault::slow:
        std::this_thread::sleep_for(f.delay);
        break;
      case Fault::at_cap:
      case Fault::over_cap: {
        // JSON allows trailing spaces, so the padding leaves a JSON answer valid. With a cap of 10
        // and a 4-byte body, at_cap adds 6 spaces and over_cap 7; a body already longer than that
        // is sent uncut.
        const std::size_t want = f.cap + (f.fault == Fault::over_cap ? 1 : 0);
        status = f.cap_status;
        if (body.size() < want) body.append(want - body.size(), ' ');
        break;
      }
      case Fault::unsigned_answer:
        body = R"({"payload":"eyJraW5kIjoibmV3cyJ9"})";
        break;
      case Fault::signed_number:
        body = R"({"signed":42})";
        break;
      case Fault::bad_signature: {
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_object() && j.contains("signed")) {
          std::string s = j["signed"].get<std::string>();
          const auto dot = s.find('.');
          // Picks the second character after the dot. Its six bits all belong to the signature, so
          // the decoded bytes really differ, whereas the last character before the padding also
          // carries unused bits. Writing 'B' over an 'A', and 'A' over anything else, guarantees a
          // change.
          char& c = s[dot + 2];
          c = c == 'A' ? 'B' : 'A';
          j["signed"] = s;
          body = j.dump();
        }
        break;
      }
      default:
        break;
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{req.method, req.path, {}, req.body};
    for (const auto& [n, v] : req.headers) rec.headers.emplace_back(n, v);
    if (req.path.starts_with("/update/") || req.path.starts_with("/stand-in/")) {
      {
        std::lock_guard lock(mutex);
        recorded.push_back(rec);
      }
      if (updates.handle(req, res)) return;
    }
    const std::string route = req.method + " " + req.path;
    RouteFault f;
    std::pair<int, std::string> answer;
    {
      // One lock covers recording, fault lookup and building the answer, so a setter cannot change
      // the content halfway and support requests update last_nonce one at a time. f and answer are
      // copies, usable after the lock ends.
      std::lock_guard lock(mutex);
      recorded.push_back(rec);
      if (auto it = faults.find(route); it != faults.end()) f = it->second;
      if (req.path.starts_with("/fault/")) {
        // For "/fault/html/v1/news", dropping seven characters leaves "html/v1/news" and the cut
        // at the slash gives "html"; without a further slash the whole rest is the name. The
        // result replaces the fault set on this route, while f's other settings keep their values
        // or defaults.
        std::string_view name = std::string_view(req.path).substr(7);
        name = name.substr(0, name.find('/'));
        f.fault = fault_by_name(name);
      }
      answer = service_answer(route, rec, f);
    }
    auto [status, body] = std::move(answer);
    // Runs after the lock is released, so a slow fault delays its own request without holding up
    // the others.
    apply_fault(f, status, body, res);
    res.status = status;
    if (f.fault == Fault::broken) {
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), "application/json",
                               [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first call, at offset 0, writes half of the announced
                                 // length. The next call comes with an offset above zero, and
                                 // returning false makes the library abandon the rest. The shared
                                 // pointer keeps the body alive, since these calls happen after
                                 // handle has returned.
                                 if (offset > 0) return false;
                                 sink.write(shared->data(), shared->size() / 2);
                                 return true;
                               });
      return;
    }
    res.set_content(body, "application/json");
  }
};

// Builds each authority before the server certificate it signs. The two chains have separate keys,
// so a client that trusts only ca_file() refuses the second server although its certificate names
// the same address. Ports are bound before the threads start, so the handlers and URLs can rely on
// them.
CloudStandIn::CloudStandIn() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.sign_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(m.sign_key != nullptr, "Ed25519 key");
  m.ca_key = ec_key();
  m.ca_cert = make_cert(m.ca_key.get(), "Quorvel Test Authority", nullptr, nullptr, true, 1);
  m.server_key = ec_key();
  m.server_cert =
      make_cert(m.server_key.get(), "127.0.0.1", m.ca_cert.get(), m.ca_key.get(), false, 2);
  m.rogue_key = ec_key();
  m.rogue_ca = make_cert(m.rogue_key.get(), "Untrusted Authority", nullptr, nullptr, true, 3);
  auto rogue_server_key = ec_key();
  m.rogue_cert =
      make_cert(rogue_server_key.get(), "127.0.0.1", m.rogue_ca.get(), m.rogue_key.get(), false, 4);

  // The authority's certificate, in a folder of this run only.
  std::string templ = (std::filesystem::temp_directory_path() / "quorvel-cloud-XXXXXX").native();
  // mkdtemp overwrites the X characters in place with the name it chose, so dir must be taken from
  // templ afterwards. The folder is accessible to its owner only.
  check(::mkdtemp(templ.data()) != nullptr, "private folder");
  m.dir = templ;
  std::ofstream(m.dir / "test-ca.pem", std::ios::binary) << pem_of(m.ca_cert.get());

  m.server = std::make_unique<httplib::SSLServer>(m.server_cert.get(), m.server_key.get());
  m.rogue = std::make_unique<httplib::SSLServer>(m.rogue_cert.get(), rogue_server_key.get());
  check(m.server->is_valid() && m.rogue->is_valid(), "TLS server");
  for (auto* s : {m.server.get(), m.rogue.get()}) {
    auto h = [this](const httplib::Request& q, httplib::Response& r) { impl_->handle(q, r); };
    s->Get(R"(/.*)", h);
    s->Post(R"(/.*)", h);
    s->set_keep_alive_max_count(1);
    s->set_payload_max_length(64 * 1024 * 1024);
  }
  m.port = m.server->bind_to_any_port("127.0.0.1");
  m.rogue_port = m.rogue->bind_to_any_port("127.0.0.1");
  check(m.port > 0 && m.rogue_port > 0, "bind");
  m.server_thread = std::thread([&m] { m.server->listen_after_bind(); });
  m.rogue_thread = std::thread([&m] { m.rogue->listen_after_bind(); });

  // The silent listener: the system completes connections into its backlog; nobody reads them.
  m.silent_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one at bind; getsockname then writes the
  // chosen number back in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(m.silent_fd >= 0 && ::bind(m.silent_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(m.silent_fd, 16) == 0 &&
            ::getsockname(m.silent_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "silent listener");
  m.silent_port = ntohs(addr.sin_port);
  // Waits until both listening loops run, so a caller that destroys the object at once calls
  // stop() on servers that have started.
  while (!m.server->is_running() || !m.rogue->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stops both servers before joining, since their threads stay in listen_after_bind until then.
// Joining must come before impl_ is destroyed because the handlers use it. Folder removal takes an
// error code, so a failed deletion does not throw from the destructor.
CloudStandIn::~CloudStandIn() {
  Impl& m = *impl_;
  m.server->stop();
  m.rogue->stop();
  if (m.server_thread.joinable()) m.server_thread.join();
  if (m.rogue_thread.joinable()) m.rogue_thread.join();
  if (m.silent_fd >= 0) ::close(m.silent_fd);
  std::error_code ec;
  std::filesystem::remove_all(m.dir, ec);
}

std::string CloudStandIn::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}
std::string CloudStandIn::untrusted_base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->rogue_port);
}
std::string CloudStandIn::silent_base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->silent_port);
}
std::filesystem::path CloudStandIn::ca_file() const {
  return impl_->dir / "test-ca.pem";
}
std::string CloudStandIn::ca_pem() const {
  return pem_of(impl_->ca_cert.get());
}

// Given a null pointer, i2d_PUBKEY allocates the buffer itself, and OPENSSL_free must release it.
// For Ed25519 it holds 44 bytes: 14 groups of three give 56 characters and the last two bytes give
// four with padding, 60 in all.
std::string CloudStandIn::public_key_text() const {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(impl_->sign_key.get(), &der);
  check(n > 0, "public key");
  std::string out =
      Impl::encode(std::string_view(reinterpret_cast<char*>(der), n), Alphabet::standard, true);
  OPENSSL_free(der);
  return out;
}

std::vector<std::uint8_t> CloudStandIn::sign(std::string_view message) const {
  return impl_->sign(message);
}
std::string CloudStandIn::encode(std::string_view bytes, Alphabet alphabet, bool padding) {
  return Impl::encode(bytes, alphabet, padding);
}
std::string CloudStandIn::envelope(std::string_view payload, Alphabet alphabet,
                                   bool padding) const {
  return impl_->envelope(payload, alphabet, padding);
}

void CloudStandIn::set_catalog(std::string j) {
  impl_->set(&Impl::catalog, std::move(j));
}
void CloudStandIn::set_news(std::string j) {
  impl_->set(&Impl::news, std::move(j));
}
void CloudStandIn::set_messages(std::string j) {
  impl_->set(&Impl::messages, std::move(j));
}
void CloudStandIn::set_pair_answer(std::string j) {
  impl_->set(&Impl::pair_answer, std::move(j));
}
void CloudStandIn::set_publish_answer(std::string j) {
  impl_->set(&Impl::publish_answer, std::move(j));
}
void CloudStandIn::set_support_send_answer(std::string j) {
  impl_->set(&Impl::send_answer, std::move(j));
}
void CloudStandIn::set_update_feed(std::string json) {
  impl_->updates.set_feed(std::move(json));
}
void CloudStandIn::set_update_file(std::string name, std::string bytes, UpdateFileOptions options) {
  impl_->updates.set_file(std::move(name), std::move(bytes), options);
}
// ContentRoutes has no lock of its own, so it is changed under the same mutex that handle holds
// while reading it.
void CloudStandIn::set_signed_payload(std::string route, std::string payload_json) {
  std::lock_guard lock(impl_->mutex);
  impl_->content.set_signed(std::move(route), std::move(payload_json));
}
void CloudStandIn::set_file(std::string route, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->content.set_file(std::move(route), std::move(bytes));
}
void CloudStandIn::set_fault(std::string route, RouteFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[std::move(route)] = std::move(fault);
}
void CloudStandIn::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}
// Returns a copy made under the lock, so the caller can inspect it while further requests come in.
std::vector<RecordedRequest> CloudStandIn::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}
void CloudStandIn::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

}  // namespace quorvel::tools
