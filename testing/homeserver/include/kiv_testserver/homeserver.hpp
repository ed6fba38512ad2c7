#pragma once
// An in-memory Matrix homeserver with the service's own endpoints, serving
// HTTPS on a loopback port. For tests and local runs only.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace kiv::testserver {

struct HomeserverOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string server_name = "localhost";
  std::string cert_file;  // empty: a fresh CA and certificate in certs_dir
  std::string key_file;
  std::string ca_file;      // the CA that signed cert_file (reported back)
  std::string certs_dir;    // empty: a new folder under the temp directory
  std::string admin_token;  // empty: random
  // Empty: in memory only. Otherwise the state survives restarts in this
  // folder (and the certificates go to its "certs" when certs_dir is empty).
  std::string data_dir;
  // Off: behave as a standard homeserver without the service's endpoints, or
  // one from before authenticated media.
  bool service_endpoints = true;
  bool authenticated_media = true;
};

class Homeserver {
 public:
  explicit Homeserver(HomeserverOptions options = {});
  ~Homeserver();
  Homeserver(const Homeserver&) = delete;
  Homeserver& operator=(const Homeserver&) = delete;

  // Binds and starts serving on a background thread; throws std::runtime_error.
  void start();
  // Ends long polls and hangs, stops serving and joins the thread. Idempotent.
  void stop();

  int port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  const std::string& server_name() const;
  const std::string& admin_token() const;
  const std::string& ca_file() const;

  // The control API in process: the same calls as under "/_kiv_test/" over HTTP.
  // Answers the JSON body; throws std::runtime_error with the errcode on failure.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::testserver
