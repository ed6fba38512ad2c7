/*
 * Runs HTTP transfers on one libcurl multi handle whose sockets and timer are waited on through
 * Asio. A send prepares an easy handle in the calling coroutine, then posts its start to the
 * strand. From there curl asks for waits through the socket and timer callbacks, a wait that fires
 * drives curl again, and finished transfers are collected right after and handed to the awaiting
 * handler's executor. The multi handle and both maps are used on the strand and so carry no lock.
 * Cancellation and the client's destruction are posted to the same strand and end a transfer
 * through the same finish step.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace kiv::matrix::http {
namespace {

// call_once lets several clients be built on different threads: later callers wait until the first
// has finished initialising curl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr std::size_t kDefaultUploadBuffer = 64 << 10;  // curl's own
// A body over 64 KiB asks for a buffer of its own size up to this limit: 300,000 bytes ask for
// 300,000, while 5 MiB asks for 2,097,152.
constexpr std::size_t kLargeUploadBuffer = 2 << 20;     // the most curl takes

HttpError transport(const std::string& what) { return HttpError(HttpError::Kind::transport, what); }

// Certificates of the extra CA file, added to each TLS context curl makes.
struct ExtraCas {
  // Each pointer is one owned reference. A TLS store takes its own reference when a certificate is
  // added, so freeing these does not disturb it.
  std::vector<X509*> certs;
  ~ExtraCas() {
    for (X509* c : certs) X509_free(c);
  }
};

// An empty path gives an empty list, which later means no TLS callback is installed. Reading stops
// at the first block that yields no certificate, normally the end of the file.
std::shared_ptr<ExtraCas> load_cas(const std::string& file) {
  auto cas = std::make_shared<ExtraCas>();
  if (file.empty()) return cas;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw HttpError(HttpError::Kind::tls, "extra CA file unreadable");
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) cas->certs.push_back(cert);
  std::fclose(f);
  // The read that ends the loop leaves an entry in OpenSSL's error queue for this thread; a later
  // TLS call could mistake it for its own failure.
  ERR_clear_error();
  if (cas->certs.empty())
    throw HttpError(HttpError::Kind::tls, "extra CA file holds no certificate");
  return cas;
}

// A completion handler behind a virtual call, so transfers can hold it.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(std::exception_ptr error, Response response) = 0;
};

// The work guard keeps the handler's executor busy while the transfer is pending, so its context
// does not run out of work and return before the answer can be posted.
template <class Handler>
struct CompletionFor final : Completion {
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  CompletionFor(Handler&& h, const asio::any_io_executor& fallback)
      : handler(std::move(h)), work(asio::get_associated_executor(handler, fallback)) {}
  void complete(std::exception_ptr error, Response response) override {
    // Copied out first, because building the lambda below moves the work guard away.
    auto executor = work.get_executor();
    // Posted rather than called, so the coroutine resumes on its own executor and not in the
    // middle of strand work such as the loops in check_done and shutdown.
    asio::post(executor, [h = std::move(handler), error, r = std::move(response),
                          w = std::move(work)]() mutable {
      // The slot is cleared on the caller's executor, where it is emitted.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(error, std::move(r));
    });
  }
  // Must stay declared before the guard: members are initialised in declaration order, and the
  // guard's initialiser reads the executor from this handler.
  Handler handler;
  asio::executor_work_guard<Executor> work;
};

// One request from prepare to finish. curl keeps raw pointers to this object, its error buffer,
// its header list and its body, so it is held by shared_ptr and must stay in place while the
// handle is in use.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  Response response;
  std::size_t cap = 0;
  bool too_large = false;
  bool active = false;
  // The start values match no real count, so the first progress report gets through even when it
  // is zero bytes sent.
  std::uint64_t last_sent = UINT64_MAX, last_total = UINT64_MAX;
  char error_text[CURL_ERROR_SIZE] = {};
  // Set when the request is awaited and emptied by finish. Empty therefore means the request has
  // ended, which is how start and cancel know to do nothing.
  std::unique_ptr<Completion> completion;

  ~Transfer() {
    // The easy handle goes first, since curl does not copy the header list and may use it until
    // the handle is gone.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Enforces the cap on bytes really received, which also covers answers that announce no length.
// With a cap of 100 and 90 bytes held, a piece of 10 is kept and a piece of 11 ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (t->response.body.size() + bytes > t->cap) {
    // curl reports the refusal as a plain write error; this flag lets check_done tell it from
    // other failures.
    t->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->response.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  read_header_line(t->response, std::string_view(data, bytes));
  // Any other count would make curl abort, so lines that the parser ignores are reported as taken
  // too.
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request.on_upload_progress) return 0;
  auto sent = static_cast<std::uint64_t>(ulnow), total = static_cast<std::uint64_t>(ultotal);
  // curl reports a total of 0 until it knows the upload size. For a 5,000-byte body the first call
  // (0, 0) is passed on as 0 of 5,000, and a later (0, 5,000) is dropped as a repeat.
  if (total == 0)
    total = t->request.shared_body ? t->request.shared_body->size() : t->request.body.size();
  if (sent == t->last_sent && total == t->last_total) return 0;
  t->last_sent = sent, t->last_total = total;
  try {
    t->request.on_upload_progress(sent, total);
  } catch (...) {
    return 1;  // a failing observer aborts the upload rather than escaping into curl
  }
  return 0;
}

// Adds to the store curl has already set up for this context, so the usual roots stay in force
// beside the extra ones.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* cas = static_cast<ExtraCas*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : cas->certs) {
    if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();  // already present is fine
  }
  return CURLE_OK;
}

}  // namespace

// Socket waits, posted jobs and suspended sends hold shared references to this state, so it can
// outlive the Client that made it.
class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, ClientOptions options)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        timer_(strand_),
        options_(std::move(options)) {
    global_init();
    // Loaded before the multi handle exists: if this throws, the destructor does not run, and
    // there is no curl handle to free yet.
    cas_ = load_cas(options_.extra_ca_file);
    multi_ = curl_multi_init();
    if (!multi_) throw transport("HTTP client unavailable");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Lets HTTP/2 requests to one host share a connection. CURLOPT_PIPEWAIT in prepare makes a new
    // request wait to learn whether it can join one.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }

  // The callbacks are switched off first, because curl may call them while handles are removed,
  // and arm would then ask for a shared pointer to an object already being destroyed.
  ~Impl() {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [easy, t] : transfers_) curl_multi_remove_handle(multi_, easy);
    transfers_.clear();
    // Cleanup below still closes cached connections through close_cb, which copes with the emptied
    // map and closes the descriptor anyway.
    release_sockets();
    curl_multi_cleanup(multi_);
  }

  // Stops every wait; curl still closes its sockets (close_cb) at cleanup.
  void release_sockets() {
    for (auto& [fd, s] : sockets_) {
      // Set before the waits are cancelled, so their handlers return without re-arming and drop
      // their references to the client state.
      s->removed = true;
      s->descriptor.release();
    }
    sockets_.clear();
  }

  // Ends every transfer as cancelled; runs on the strand.
  void shutdown() {
    auto pending = std::move(transfers_);
    // A moved-from map is valid but has no promised contents, so it is emptied explicitly.
    transfers_.clear();
    for (auto& [easy, t] : pending) {
      curl_multi_remove_handle(multi_, easy);
      finish(t,
             std::make_exception_ptr(HttpError(HttpError::Kind::cancelled, "request cancelled")));
    }
    // Waits on idle connections hold the state; let them go.
    release_sockets();
    timer_.cancel();
  }

  // Runs in the caller's coroutine, not on the strand, so it may touch just the new transfer and
  // members that stay fixed after construction. What it throws comes straight out of send, since
  // no completion exists yet.
  std::shared_ptr<Transfer> prepare(Request request) {
    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    t->cap = t->request.max_response_bytes.value_or(options_.max_response_bytes);
    // Stored in the transfer at once, so a throw further down frees the handle through the
    // destructor.
    CURL* e = t->easy = curl_easy_init();
    if (!e) throw transport("HTTP client unavailable");
    // A zero duration reaches curl as 0, which curl takes as no time limit.
    const auto timeout = t->request.timeout.value_or(options_.timeout);
    const std::string& method = t->request.method;
    auto set = [&](CURLcode rc) {
      if (rc != CURLE_OK) throw HttpError(HttpError::Kind::invalid_request, "invalid HTTP request");
    };
    set(curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    set(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
    set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->cap)));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    // Left unset without extra certificates, because a curl build whose TLS library lacks this
    // hook refuses the option and the request would fail.
    if (!cas_->certs.empty()) {
      set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context));
      set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, cas_.get()));
    }
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str()));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()));
    set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get()));
    set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(e, CURLOPT_PRIVATE, t.get()));
    set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_cb));
    set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_cb));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this));
    // The method is written into the request line as given, so a space or line break in it would
    // change the shape of that line.
    if (method.empty() || method.find_first_of(" \r\n\t") != std::string::npos)
      throw HttpError(HttpError::Kind::invalid_request, "invalid HTTP request");
    if (method == "GET") {
      set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (method == "HEAD") {
      set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
      set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()));
      // Bound by reference because curl does not copy the data set through CURLOPT_POSTFIELDS; it
      // reads this very string while sending. The explicit size lets the body hold zero bytes.
      const std::string& body = t->request.shared_body ? *t->request.shared_body : t->request.body;
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
      // curl sends one upload buffer per socket wake-up; with its default
      // 64 KiB a large upload is paced by thread hand-overs, not the network.
      if (body.size() > kDefaultUploadBuffer)
        set(curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                             static_cast<long>(std::min(body.size(), kLargeUploadBuffer))));
    }
    for (const auto& [name, value] : t->request.headers) {
      // A header must stay one header: no line breaks from outside text.
      if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        throw HttpError(HttpError::Kind::invalid_request, "invalid HTTP header");
      // curl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
      // form for sending the header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // On failure the append returns null and leaves the old list intact, so the member is
      // replaced only after the check and the destructor can still free the list.
      curl_slist* next = curl_slist_append(t->headers, line.c_str());
      if (!next) throw transport("HTTP client unavailable");
      t->headers = next;
    }
    // Sent at once instead of waiting for "100 Continue".
    t->headers = curl_slist_append(t->headers, "Expect:");
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers));
    return t;
  }

  // On the strand.
  void start(const std::shared_ptr<Transfer>& t) {
    if (!t->completion) return;  // cancelled before it started
    // A start posted before the client was destroyed can run after its shutdown; it must still
    // complete, or its coroutine would wait forever.
    if (shut_down_) {
      finish(t,
             std::make_exception_ptr(HttpError(HttpError::Kind::cancelled, "request cancelled")));
      return;
    }
    // No first push is needed: adding a handle makes curl request a short timeout through
    // timer_cb, and that timer drives the first step.
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      finish(t, std::make_exception_ptr(transport(curl_multi_strerror(rc))));
      return;
    }
    t->active = true;
    // This reference keeps the transfer alive while curl holds pointers into it.
    transfers_[t->easy] = t;
  }

  // On the strand.
  void cancel(const std::shared_ptr<Transfer>& t) {
    if (!t->completion) return;  // already finished
    // A transfer cancelled ahead of its start is not in the multi handle yet; start later finds
    // the completion gone and returns.
    if (t->active) {
      transfers_.erase(t->easy);
      curl_multi_remove_handle(multi_, t->easy);
    }
    finish(t, std::make_exception_ptr(HttpError(HttpError::Kind::cancelled, "request cancelled")));
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  const asio::any_io_executor& executor() const { return executor_; }
  const ClientOptions& options() const { return options_; }
  // Written by the job that ~Client posts and read by start, both on the strand.
  bool shut_down_ = false;

 private:
  struct Socket {
    Socket(asio::strand<asio::any_io_executor>& s, int fd, bool owned)
        : descriptor(s, fd), owned(owned) {}
    asio::posix::stream_descriptor descriptor;
    bool owned;  // opened through open_cb: lives until close_cb
    // The CURL_POLL bits of curl's latest wish: in is 1, out is 2, both is 3, idle is 0.
    int wanted = 0;
    // The first two mark an outstanding wait, at most one for each direction. The last means the
    // descriptor object has let go of the number and must not be used again.
    bool reading = false, writing = false, removed = false;
  };

  // Moving the completion out empties it, so a second call for the same transfer does nothing and
  // the handler runs once.
  static void finish(const std::shared_ptr<Transfer>& t, std::exception_ptr error) {
    t->active = false;
    if (auto c = std::move(t->completion)) c->complete(error, std::move(t->response));
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Read now, because the message is no longer valid once its handle has been removed from the
      // multi handle.
      CURLcode result = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) continue;
      // A copy of the pointer, so the transfer survives being erased from the map on the next
      // line.
      auto t = it->second;
      transfers_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      std::exception_ptr error;
      // Tested first, since a body over the cap arrives here as a write error that would otherwise
      // count as a transport failure. The curl code covers answers whose announced length is
      // already too big.
      if (t->too_large || result == CURLE_FILESIZE_EXCEEDED) {
        error =
            std::make_exception_ptr(HttpError(HttpError::Kind::too_large, "response too large"));
      } else if (result == CURLE_OPERATION_TIMEDOUT) {
        error = std::make_exception_ptr(HttpError(HttpError::Kind::timeout, "request timed out"));
      } else if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR ||
                 result == CURLE_SSL_CACERT_BADFILE) {
        error = std::make_exception_ptr(HttpError(
            HttpError::Kind::tls, std::string("TLS failure: ") + curl_easy_strerror(result)));
      } else if (result != CURLE_OK) {
        // The error buffer may still hold an earlier, non-fatal note: lead with the result.
        std::string text = curl_easy_strerror(result);
        if (t->error_text[0]) text += std::string(" (") + t->error_text + ")";
        error = std::make_exception_ptr(transport("HTTP transport failure: " + text));
      } else {
        // curl writes these through pointers to long, so a narrower type here would be overrun.
        long status = 0, version = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        t->response.status = status;
        // Values without a case of their own fall through to "1.1".
        t->response.http_version = version == CURL_HTTP_VERSION_2_0   ? "2"
                                   : version == CURL_HTTP_VERSION_3   ? "3"
                                   : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                                      : "1.1";
      }
      finish(t, error);
    }
  }

  // curl may call the socket, open, close and timer callbacks during this call, so entries of
  // sockets_ can come and go; callers must look at a socket's removed flag again afterwards.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    check_done();
  }

  // A wait cancelled because curl paused the socket is re-armed when curl
  // wants the socket again.
  void arm(const std::shared_ptr<Socket>& s) {
    // Asio waits fire once, so the handlers call arm again while curl still wants the direction.
    // They hold both the client state and the socket entry, which keeps the two alive until the
    // wait ends.
    auto self = shared_from_this();
    if ((s->wanted & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::bind_executor(strand_, [self, s](std::error_code ec) {
                                 // Cleared before curl is driven, so that a socket_cb call from
                                 // inside act can arm the next wait. The arm call below then finds
                                 // the flag set and adds no second one.
                                 s->reading = false;
                                 // A released descriptor has no native handle to pass on, so this
                                 // test comes before it is used.
                                 if (s->removed) return;
                                 // A cancelled wait reports an error and skips curl; arm then
                                 // looks at what is wanted now and starts nothing if that is 0.
                                 if (!ec) self->act(s->descriptor.native_handle(), CURL_CSELECT_IN);
                                 if (!s->removed) self->arm(s);
                               }));
    }
    // If curl goes from 3 (both) to 1 (read), a write wait already running may still fire once; it
    // is reported to curl and then not renewed.
    if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               asio::bind_executor(strand_, [self, s](std::error_code ec) {
                                 s->writing = false;
                                 if (s->removed) return;
                                 if (!ec)
                                   self->act(s->descriptor.native_handle(), CURL_CSELECT_OUT);
                                 if (!s->removed) self->arm(s);
                               }));
    }
  }

  void forget(std::map<curl_socket_t, std::shared_ptr<Socket>>::iterator it) {
    // Handlers that still hold this entry check the flag, since erasing it from the map does not
    // destroy it for them.
    it->second->removed = true;
    it->second->descriptor.release();  // cancels the waits; the socket stays open
    sockets_.erase(it);
  }

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->sockets_.end()) return 0;
      if (!it->second->owned) {
        self->forget(it);  // a socket of curl's own (resolver wake-up): curl closes it
      } else {
        // Idle (a cached connection): stop waiting, keep it until close_cb.
        it->second->wanted = 0;
        // The handlers run with an error, find nothing wanted and end, so an idle connection does
        // not keep the client state alive.
        it->second->descriptor.cancel();
      }
      return 0;
    }
    std::shared_ptr<Socket> s;
    if (it == self->sockets_.end()) {
      // A number not in the map did not come through open_cb, so it is marked as not owned and
      // forgotten when curl stops watching it.
      s = std::make_shared<Socket>(self->strand_, fd, false);
      self->sockets_.emplace(fd, s);
    } else {
      s = it->second;
    }
    // Replaced, not merged: curl passes its complete wish for the socket each time.
    s->wanted = what;
    self->arm(s);
    return 0;
  }

  // Sockets are opened and closed here so the map always matches the live
  // sockets, even when curl closes one and the number is reused at once.
  static curl_socket_t open_cb(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end())
      self->forget(it);  // a stale entry of a number curl closed itself
    // An exception must not travel through curl's C frames, so it becomes the error value curl
    // expects.
    try {
      self->sockets_.emplace(fd, std::make_shared<Socket>(self->strand_, fd, true));
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int close_cb(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->sockets_.find(fd);
    // The entry goes before the close, because another thread may be given the same number as soon
    // as it is free.
    if (it != self->sockets_.end()) self->forget(it);
    return ::close(fd);
  }

  // curl keeps one timeout for the whole multi handle, so a new value replaces the old wait and a
  // negative one just removes it. A value of 0 still goes through the timer, because curl must not
  // be driven from inside its own callback.
  static int timer_cb(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    // Weak, unlike the socket waits, so a long timeout does not hold the client state after its
    // last user is gone.
    std::weak_ptr<Impl> weak = self->weak_from_this();
    self->timer_.async_wait(asio::bind_executor(self->strand_, [weak](std::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  ClientOptions options_;
  // Easy handles get the raw pointer, so the list has to live as long as the transfers do.
  std::shared_ptr<ExtraCas> cas_;
  CURLM* multi_ = nullptr;
  // Keyed by easy handle, which is what curl's completion messages carry.
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(executor, std::move(options))) {}

Client::~Client() {
  // Pending requests end as cancelled; the strand keeps the state alive
  // until curl has let go of it.
  auto impl = impl_;
  asio::post(impl->strand(), [impl] {
    // Set before the shutdown, so starts that run later on the strand end as cancelled instead of
    // reaching curl.
    impl->shut_down_ = true;
    impl->shutdown();
  });
}

const ClientOptions& Client::options() const { return impl_->options(); }
asio::any_io_executor Client::executor() const { return impl_->executor(); }

asio::awaitable<Response> Client::send(Request request) {
  // A copy: the client may be gone by the time the answer arrives.
  auto observer = options().on_response;
  if (observer) {
    // Copied because the request is moved away on the next line; without an observer this cost is
    // skipped.
    const std::string method = request.method, url = request.url;
    Response response = co_await send_unobserved(std::move(request));
    // Reached when a response has arrived; a failed send throws past it, so the observer is not
    // told of failures.
    observer(method, url, response);
    co_return response;
  }
  Response response = co_await send_unobserved(std::move(request));
  co_return response;
}

asio::awaitable<Response> Client::send_unobserved(Request request) {
  std::shared_ptr<Transfer> t = impl_->prepare(std::move(request));
  // Held in the coroutine frame, so the client state stays valid even if the Client is destroyed
  // during the wait.
  std::shared_ptr<Impl> impl = impl_;
  auto initiation = [impl, t](auto handler) {
    // Read before the handler is moved into the completion below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    t->completion =
        std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler), impl->executor());
    if (slot.is_connected()) {
      // Weak, so a slot that has not been cleared does not keep a finished transfer and its body
      // in memory.
      std::weak_ptr<Transfer> weak = t;
      slot.assign([impl, weak](asio::cancellation_type) {
        // The signal is emitted on the caller's side, while curl's state belongs to the strand, so
        // the cancel is posted across.
        asio::post(impl->strand(), [impl, weak] {
          if (auto tr = weak.lock()) impl->cancel(tr);
        });
      });
    }
    // Posted last: the strand may run it on another thread at once, and it needs the completion in
    // place.
    asio::post(impl->strand(), [impl, t] { impl->start(t); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, Response)>(initiation,
                                                                              asio::use_awaitable);
}

}  // namespace kiv::matrix::http
