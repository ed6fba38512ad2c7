#include "kiv_testserver/homeserver.hpp"

#include "persistence.hpp"
#include "router.hpp"
#include "standard_mode.hpp"
#include "test_certificates.hpp"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kiv::testserver {

namespace {
constexpr size_t kMaxLoggedBody = 64 * 1024;
constexpr size_t kMaxPayload = 64 * 1024 * 1024;
constexpr size_t kMaxLoggedRequests = 10000;
const std::string kControlPrefix = "/_kiv_test/";
}  // namespace

struct Homeserver::Impl {
  HomeserverOptions options;
  State state;
  Router router;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> running{false};
  bool own_certs_dir = false;  // made here, so removed with the server
  std::unique_ptr<Persistence> persistence;

  // `own_body`: the request's body when it was read for this call alone, so
  // a handler may take it instead of copying it.
  void handle(const httplib::Request& req, httplib::Response& res, std::string* own_body = nullptr);
  Reply run(const httplib::Request& req, httplib::Response& res, std::unique_lock<std::mutex>& lock,
            std::string* own_body);
  void handle_upload(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read);
};

// A logged body is text for the request log's JSON answer: a long body is cut
// at a character boundary, and a binary one (media, an encrypted attachment)
// is logged by its size and the hash of what the log would keep of it (a
// whole large upload is not hashed under the server's lock).
static std::string logged_body(const std::string& body) {
  const size_t kept = std::min(body.size(), kMaxLoggedBody);
  size_t cut = kept;
  if (kept < body.size())
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  std::string text = body.substr(0, cut);
  try {
    (void)json(text).dump();
    return text;
  } catch (const json::type_error&) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), kept, digest);
    static const char* hex = "0123456789abcdef";
    std::string out = "binary " + std::to_string(body.size()) + " bytes, sha256 ";
    if (kept < body.size()) out += "of the first " + std::to_string(kept) + " ";
    for (unsigned char b : digest) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  }
}

// Decoded paths and query values may be any bytes: those that are not text
// are logged as a binary body is, so the log's answer stays valid JSON.
static json query_json(const httplib::Request& req) {
  json q = json::object();
  for (const auto& [k, v] : req.params) q[logged_body(k)] = logged_body(v);
  return q;
}

// Sends `body` as it is. httplib compresses a body set as content whenever
// the client offers brotli or gzip and the type looks compressible (any
// "text/", JSON, SVG), at brotli's slowest level: seconds for a large answer,
// where loopback gains nothing and side-by-side runs must time the client. A
// body given by length through a provider is never compressed.
static void send_uncompressed(httplib::Response& res, std::string body, const std::string& type) {
  if (body.empty()) {
    res.set_content(std::string(), type);
    return;
  }
  auto bytes = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(bytes->size(), type,
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes->data() + offset, length);
                           });
}

Reply Homeserver::Impl::run(const httplib::Request& req, httplib::Response& res,
                            std::unique_lock<std::mutex>& lock, std::string* own_body) {
  bool control = req.path.rfind(kControlPrefix, 0) == 0;
  if (control) {
    std::string header = req.get_header_value("Authorization");
    if (header != "Bearer " + options.admin_token)
      return error_reply({403, "M_FORBIDDEN", "Control calls need the admin token"});
    return router.dispatch(req, res, state, lock);
  }

  // Faults for this request: a delay first, then maybe an error answer.
  Fault* hit = nullptr;
  Fault copy;
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (!std::regex_search(req.path, std::regex(it->path_regex))) continue;
    // A fault's last hit takes its body instead of copying it (a canned
    // answer may be a whole large sync).
    if (--it->remaining <= 0) {
      copy = std::move(*it);
      state.faults.erase(it);
    } else {
      copy = *it;
    }
    hit = &copy;
    break;
  }
  if (hit && hit->delay_ms > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hit->delay_ms);
    state.changed.wait_until(lock, until, [&] { return state.shutting_down; });
    if (state.shutting_down) return error_reply({503, "M_UNKNOWN", "Shutting down"});
  }
  if (hit && hit->status != 0) {
    Reply r;
    r.status = hit->status;
    if (!hit->body.is_null()) {
      if (hit->body.is_string()) {
        r.raw = std::move(hit->body.get_ref<std::string&>());
        r.content_type = "text/plain";
      } else {
        r.body = std::move(hit->body);
      }
    } else {
      std::string code = hit->status == 429   ? "M_LIMIT_EXCEEDED"
                         : hit->status == 404 ? "M_NOT_FOUND"
                         : hit->status == 403 ? "M_FORBIDDEN"
                                              : "M_UNKNOWN";
      r = error_reply({hit->status, code, "Injected failure"});
      if (hit->status == 429) r.body["retry_after_ms"] = 1000;
    }
    for (auto h = hit->headers.begin(); h != hit->headers.end(); ++h)
      if (h->is_string()) r.headers.emplace(h.key(), h->get<std::string>());
    return r;
  }
  if (auto refusal = standard_server_refusal(state, req)) return *refusal;
  return router.dispatch(req, res, state, lock, own_body);
}

void Homeserver::Impl::handle(const httplib::Request& req, httplib::Response& res,
                              std::string* own_body) {
  const auto started = std::chrono::steady_clock::now();
  const bool control = req.path.rfind(kControlPrefix, 0) == 0;
  // Before the handler, which may take the body.
  std::string body_text = control ? std::string() : logged_body(req.body);
  std::unique_lock<std::mutex> lock(state.mutex);
  Reply reply;
  try {
    reply = run(req, res, lock, own_body);
  } catch (const MatrixError& e) {
    reply = error_reply(e);
  } catch (const json::exception& e) {
    reply = error_reply({400, "M_BAD_JSON", e.what()});
  } catch (const std::regex_error&) {
    reply = error_reply({400, "M_INVALID_PARAM", "Bad pattern"});
  } catch (const std::exception& e) {
    reply = error_reply({500, "M_UNKNOWN", e.what()});
  }
  // Sync acknowledges to-device messages; other reads change nothing kept.
  if (req.method != "GET" || req.path.find("/sync") != std::string::npos) ++state.revision;
  if (!control) {
    standard_server_answer(state, req, reply);
    LoggedRequest logged;
    logged.method = req.method;
    logged.path = logged_body(req.path);
    logged.query = query_json(req);
    logged.body = std::move(body_text);
    logged.status = reply.status;
    logged.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) {
      auto it = state.tokens.find(header.substr(7));
      if (it != state.tokens.end()) logged.user_id = it->second.first;
    }
    if (state.requests.size() >= kMaxLoggedRequests) state.requests.erase(state.requests.begin());
    state.requests.push_back(std::move(logged));
  }
  lock.unlock();

  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.content_type.empty() || !reply.raw.empty()) {
    send_uncompressed(res, std::move(reply.raw),
                      reply.content_type.empty() ? "application/octet-stream" : reply.content_type);
  } else {
    send_uncompressed(res, reply.body.dump(), "application/json; charset=utf-8");
  }
}

// httplib grows a body 4 KiB at a time, so a large upload is copied over and
// over, each time into fresh pages; it is read here into room for its
// announced length instead (within the server's payload limit).
void Homeserver::Impl::handle_upload(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& read) {
  httplib::Request own = req;
  const std::string length = req.get_header_value("Content-Length");
  char* end = nullptr;
  const unsigned long long announced = std::strtoull(length.c_str(), &end, 10);
  if (!length.empty() && end && *end == '\0')
    own.body.reserve(static_cast<size_t>(std::min<unsigned long long>(announced, kMaxPayload)));
  const bool complete = read([&own](const char* data, size_t n) {
    own.body.append(data, n);
    return true;
  });
  if (!complete) {
    if (res.status < 400) res.status = 400;  // httplib has set 413 for a body over the limit
    return;
  }
  handle(own, res, &own.body);
}

Homeserver::Homeserver(HomeserverOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->state.server_name = impl_->options.server_name;
  impl_->state.service_endpoints = impl_->options.service_endpoints;
  impl_->state.authenticated_media = impl_->options.authenticated_media;
  impl_->state.registration_flows =
      json::array({json::array({"m.login.registration_token", "m.login.dummy"}),
                   json::array({"m.login.email.identity", "m.login.dummy"})});
  register_control(impl_->router);
  register_client(impl_->router);
  register_auth(impl_->router);
  register_sync(impl_->router);
  register_rooms(impl_->router);
  register_keys(impl_->router);
  register_media(impl_->router);
  register_service(impl_->router);
  register_server_behaviour(impl_->router);
  register_server_mode(impl_->router);
}

Homeserver::~Homeserver() {
  stop();
  if (impl_->own_certs_dir) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->options.certs_dir, ec);
  }
}

void Homeserver::start() {
  Impl& i = *impl_;
  if (i.running) return;
  if (i.options.admin_token.empty()) {
    std::lock_guard<std::mutex> lock(i.state.mutex);
    i.options.admin_token = "kivadmin_" + i.state.random_id(32);
  }
  if (!i.options.data_dir.empty() && !i.persistence) {
    i.persistence = std::make_unique<Persistence>(i.state, i.options.data_dir);
    i.persistence->load();
    if (i.options.certs_dir.empty() && i.options.cert_file.empty()) {
      const auto certs = std::filesystem::path(i.options.data_dir) / "certs";
      i.options.certs_dir = certs.string();
      if (kept_certificates_usable(certs, 2)) {
        i.options.cert_file = (certs / "server.pem").string();
        i.options.key_file = (certs / "server.key").string();
        i.options.ca_file = (certs / "ca.pem").string();
      }
    }
  }
  if (i.options.cert_file.empty()) {
    if (i.options.certs_dir.empty()) {
      std::lock_guard<std::mutex> lock(i.state.mutex);
      i.own_certs_dir = true;
      i.options.certs_dir =
          (std::filesystem::temp_directory_path() /
           ("kiv-testserver-" + std::to_string(::getpid()) + "-" + i.state.random_id(6)))
              .string();
    }
    auto certs = kiv::testing::make_test_certificates(i.options.certs_dir);
    i.options.cert_file = certs.cert_file;
    i.options.key_file = certs.key_file;
    i.options.ca_file = certs.ca_file;
  }
  i.server =
      std::make_unique<httplib::SSLServer>(i.options.cert_file.c_str(), i.options.key_file.c_str());
  if (!i.server->is_valid()) throw std::runtime_error("test homeserver: bad certificate");
  // Long polls hold a thread each; keep plenty.
  i.server->new_task_queue = [] { return new httplib::ThreadPool(48); };
  i.server->set_payload_max_length(kMaxPayload);
  i.server->set_keep_alive_max_count(1000);
  // Answers leave in more than one write; without this each small answer
  // waits for the client's delayed acknowledgement (tens of milliseconds).
  i.server->set_tcp_nodelay(true);
  auto handler = [&i](const httplib::Request& req, httplib::Response& res) { i.handle(req, res); };
  i.server->Get(".*", handler);
  i.server->Post("/_matrix/media/(?:v3|r0)/upload",
                 [&i](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& read) { i.handle_upload(req, res, read); });
  i.server->Post(".*", handler);
  i.server->Put(".*", handler);
  i.server->Delete(".*", handler);
  i.server->Options(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
  });
  // A kept state comes back on its last port when that is free, so saved
  // accounts that name the address still reach it.
  int saved = i.options.port == 0 && i.persistence ? i.persistence->saved_port() : 0;
  if (saved > 0 && i.server->bind_to_port(i.options.host, saved)) {
    i.port = saved;
  } else if (i.options.port == 0) {
    i.port = i.server->bind_to_any_port(i.options.host);
  } else {
    i.port = i.server->bind_to_port(i.options.host, i.options.port) ? i.options.port : -1;
  }
  if (i.port <= 0) throw std::runtime_error("test homeserver: cannot bind " + i.options.host);
  {
    std::lock_guard<std::mutex> lock(i.state.mutex);
    std::string host =
        i.options.host.find(':') != std::string::npos ? "[" + i.options.host + "]" : i.options.host;
    i.state.base_url = "https://" + host + ":" + std::to_string(i.port);
    i.state.shutting_down = false;
  }
  // A restarted server comes back on the same port.
  i.options.port = i.port;
  i.running = true;
  if (i.persistence) {
    i.persistence->save_port(i.port);
    i.persistence->start();
  }
  i.thread = std::thread([&i] { i.server->listen_after_bind(); });
  for (int waited = 0; !i.server->is_running(); ++waited) {
    if (waited > 5000) {
      i.server->stop();
      i.thread.join();
      i.running = false;
      throw std::runtime_error("test homeserver: did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Homeserver::stop() {
  Impl& i = *impl_;
  if (!i.running) return;
  {
    std::lock_guard<std::mutex> lock(i.state.mutex);
    i.state.shutting_down = true;
  }
  i.state.changed.notify_all();
  i.server->stop();
  if (i.thread.joinable()) i.thread.join();
  if (i.persistence) i.persistence->stop();
  i.running = false;
}

int Homeserver::port() const { return impl_->port; }

std::string Homeserver::base_url() const {
  std::lock_guard<std::mutex> lock(impl_->state.mutex);
  return impl_->state.base_url;
}

const std::string& Homeserver::server_name() const { return impl_->options.server_name; }
const std::string& Homeserver::admin_token() const { return impl_->options.admin_token; }
const std::string& Homeserver::ca_file() const { return impl_->options.ca_file; }

nlohmann::json Homeserver::control(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) {
  httplib::Request req;
  req.method = method;
  auto q = path.find('?');
  req.path = kControlPrefix + path.substr(0, q);
  if (q != std::string::npos) {
    httplib::detail::parse_query_text(path.substr(q + 1), req.params);
  }
  req.body = body.is_null() ? "" : body.dump();
  httplib::Response res;
  std::unique_lock<std::mutex> lock(impl_->state.mutex);
  Reply reply;
  try {
    reply = impl_->router.dispatch(req, res, impl_->state, lock);
  } catch (const MatrixError& e) {
    reply = error_reply(e);
  }
  if (method != "GET") ++impl_->state.revision;
  if (reply.status < 200 || reply.status > 299)
    throw std::runtime_error("control " + path + ": " + reply.body.value("errcode", "") + " " +
                             reply.body.value("error", ""));
  return reply.body;
}

}  // namespace kiv::testserver
