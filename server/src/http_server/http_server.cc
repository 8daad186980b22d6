/*
 * Serves the admin routes by turning requests on cpp-httplib's handler threads into engine calls.
 * start_http_server probes and binds the port, registers the routes over one shared Routes object,
 * then spawns a serve task that blocks in the listener and a stopper task that waits for the
 * shutdown signal. Quick actions call the engine directly, while instance clean-ups go through
 * run_on, which holds the handler thread until the coroutine has ended. The tasks own the server
 * jointly with the returned handle, so it is stop() that ends serving, not the release of a
 * pointer.
 */
#include "server/src/http_server/http_server.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/src/error/result.h"
#include "common/src/logging/logging.h"
#include "common/src/runtime/time.h"
#include "common/src/text/client_text.h"
#include "core/src/offload/nimbo_engine.h"
#include "otel/src/prometheus/text_encoder.h"
#include "server/src/service/instance_cleanup.h"
#include "server/src/startup/bind_probe.h"

namespace nimbra::server::http_server {
namespace {

constexpr std::string_view kLogTarget = "nimbra_server::http_server";
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";
// Handler threads: the routes are cheap or wait on the runtime.
constexpr std::size_t kHandlerThreads = 4;
// An idle keep-alive connection holds a handler thread; keep that short so a
// shutdown is not held up for long.
constexpr time_t kKeepAliveSeconds = 2;

namespace rt = common::rt;
using Json = nlohmann::ordered_json;  // keys in insertion order

// bind_to_port takes just a host and a port, so an IPv6 scope has to travel inside the host text:
// fe80::1 with scope_id 2 becomes "fe80::1%2". A scope_id of 0 means no scope and leaves the
// address as it is.
std::string bind_host(const cli::SocketAddress& addr) {
  if (addr.is_ipv6 && addr.scope_id != 0) return fmt::format("{}%{}", addr.ip, addr.scope_id);
  return addr.ip;
}

// Leaves res.status alone; cpp-httplib sends 200 when a handler returns without setting one.
void answer_json(httplib::Response& res, const Json& body) { res.set_content(body.dump(), kJson); }

void answer_text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), kPlainText);
}

// Runs a coroutine on the runtime from a handler thread and waits for it.
template <class T>
std::expected<T, std::string> run_on(rt::Runtime& runtime, asio::awaitable<T> work) {
  // Blocks the calling thread, so this belongs on a handler thread and not on a runtime worker,
  // which the spawned task may itself need.
  auto joined = runtime.spawn(std::move(work)).join_blocking();
  // This error means the task did not complete. A failure the coroutine reports inside its T
  // passes through as a value, and callers must check it separately.
  if (!joined) return std::unexpected(joined.error().display_text());
  return std::move(*joined);
}

// Handlers of methods that carry a body take it through a content reader:
// cpp-httplib refuses a POST without Content-Length (400) before it reaches a
// plain handler, although such a request simply has an empty body. A body
// that is announced is read and discarded, so the connection stays usable.
using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
httplib::Server::HandlerWithContentReader ignoring_body(BodyHandler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    // An HTTP/1.1 request announces its body with one of these headers. With neither, the body is
    // empty and the reader is left untouched.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      // Returning true asks for the next chunk; false would abort the read and leave body bytes on
      // the connection.
      reader([](const char*, std::size_t) { return true; });
    }
    handler(req, res);
  };
}

// Registers a 405 for the methods a routed path does not serve; without it they would end as 404.
// get_route says which of GET and POST is the real route, so the other one is refused. cpp-httplib
// sends HEAD through the GET handlers, hence HEAD works on GET routes and is refused on POST ones.
// `allow` is kept as a bare pointer and must outlive the server; callers pass string literals.
void method_not_allowed(httplib::Server& server, const std::string& path, const char* allow, bool get_route) {
  BodyHandler refuse = [allow](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", allow);
    res.status = 405;
  };
  if (get_route) {
    server.Post(path, ignoring_body(refuse));
  } else {
    server.Get(path, refuse);
  }
  server.Put(path, ignoring_body(refuse));
  server.Patch(path, ignoring_body(refuse));
  server.Delete(path, ignoring_body(refuse));
  server.Options(path, refuse);
}

// The handlers are const and run concurrently on several handler threads, so state added here
// would need its own locking.
struct Routes {
  AppState state;
  // Not owned: the runtime has to outlive every request that may still reach run_on.
  rt::Runtime* runtime;

  void health(const httplib::Request&, httplib::Response& res) const { answer_text(res, 200, "ok"); }

  void list_instances(const httplib::Request&, httplib::Response& res) const {
    Json body;
    body["instances"] = state.engine->list_instance_ids();
    answer_json(res, body);
  }

  // Dereferences prometheus without a check, which holds because the route is registered only when
  // that pointer is set.
  void metrics(const httplib::Request&, httplib::Response& res) const {
    std::string text;
    try {
      text = state.prometheus->gather_text();
    } catch (const std::exception& error) {
      // A line starting with "#" is a comment in the Prometheus text format, so a scraper sees a
      // valid page without samples, still with status 200.
      text = fmt::format("# Error encoding metrics: {}", error.what());
    }
    res.set_content(std::move(text), std::string(otel::prometheus::kTextContentType));
  }

  // Runs synchronously and occupies one handler thread for as long as the engine takes.
  void cleanup_memory_cache(const httplib::Request&, httplib::Response& res) const {
    const core::MemoryCacheCleanupStats stats = state.engine->cleanup_memory_cache();
    Json body;
    body["evicted_blocks"] = stats.evicted_blocks;
    body["evicted_bytes"] = stats.evicted_bytes;
    body["reclaimed_bytes"] = stats.reclaimed_bytes;
    body["still_referenced_blocks"] = stats.still_referenced_blocks;
    answer_json(res, body);
  }

  void cleanup(const httplib::Request& req, httplib::Response& res) const {
    // Checked before anything is removed: "?id=a&id=b" is refused as a whole instead of acting on
    // one of the two.
    if (req.get_param_value_count("id") > 1) {
      answer_text(res, 400, "Failed to deserialize query string: duplicate field `id`");
      return;
    }
    // Presence decides, not content: "?id=" looks up an empty id, and only a query with no id at
    // all cleans up everything.
    if (req.has_param("id")) {
      cleanup_one(req.get_param_value("id"), res);
    } else {
      cleanup_all(res);
    }
  }

  // Two results are checked in turn: `done` tells whether the task completed (500 if not), and
  // done->engine whether the engine removed the instance. An engine miss with 3 released tensors
  // still answers 200 with removed_tensors 3; a miss with 0 released answers 404.
  void cleanup_one(const std::string& id, httplib::Response& res) const {
    auto done = run_on(*runtime, service::cleanup_instance(state.engine, state.registry, id));
    if (!done) {
      answer_text(res, 500, done.error());
      return;
    }
    const std::size_t released = done->tensors_released;
    if (done->engine) {
      NIMBRA_WARN("Cleanup instance {}: {} CUDA tensor(s) released", common::clipped(id), released);
    } else if (released > 0) {
      NIMBRA_WARN("Instance {} not in engine but cleaned {} CUDA tensor(s)", common::clipped(id), released);
    } else {
      answer_text(res, 404, done->engine.error().display_text());
      return;
    }
    Json body;
    // The id is echoed here even when only its tensors were found and the engine did not hold it.
    body["removed_instances"] = Json::array({id});
    body["removed_tensors"] = released;
    answer_json(res, body);
  }

  void cleanup_all(httplib::Response& res) const {
    auto done = run_on(*runtime, service::cleanup_all_instances(state.engine, state.registry));
    if (!done) {
      answer_text(res, 500, done.error());
      return;
    }
    // Both must be empty: tensors can be released without any instance being removed, and that is
    // logged as a warning. Finding nothing is still a 200, unlike the 404 for a single id.
    if (done->removed_instances.empty() && done->tensors_released == 0) {
      NIMBRA_INFO("Cleanup all: nothing to remove");
    } else {
      NIMBRA_WARN("Cleanup all: removed {}, {} CUDA tensor(s) released", common::clipped_list(done->removed_instances),
                  done->tensors_released);
    }
    Json body;
    body["removed_instances"] = done->removed_instances;
    body["removed_tensors"] = done->tensors_released;
    answer_json(res, body);
  }
};

}  // namespace

bool is_loopback(const cli::SocketAddress& addr) {
  if (addr.is_ipv6) {
    if (addr.ip == "::1") return true;
    // An IPv4-mapped loopback address.
    return addr.ip.starts_with("::ffff:127.");
  }
  return addr.ip.starts_with("127.");
}

HttpServerHandle::HttpServerHandle(std::shared_ptr<httplib::Server> server, rt::JoinHandle<void> serve,
                                   rt::JoinHandle<void> stopper)
    : server_(std::move(server)), serve_(std::move(serve)), stopper_(std::move(stopper)) {}

HttpServerHandle::HttpServerHandle(HttpServerHandle&&) noexcept = default;

// The old server is stopped before its fields are overwritten. Its tasks hold their own
// references, so merely replacing the pointer would leave it listening. The self check keeps a
// handle from stopping its own server.
HttpServerHandle& HttpServerHandle::operator=(HttpServerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    server_ = std::move(other.server_);
    serve_ = std::move(other.serve_);
    stopper_ = std::move(other.stopper_);
  }
  return *this;
}

// Stops without waiting; a caller that needs serving to have ended awaits join() first.
HttpServerHandle::~HttpServerHandle() { stop(); }

void HttpServerHandle::stop() {
  // Null in a moved-from handle, whose destructor still comes through here.
  if (server_ != nullptr) server_->stop();
  // Ends the wait for the shutdown signal, which would otherwise keep the stopper and its server
  // reference alive.
  stopper_.abort();
}

// Only waits: something else, the shutdown signal or stop(), has to end serving. A handle without
// a serve task returns at once.
asio::awaitable<void> HttpServerHandle::join() {
  if (!serve_) co_return;
  auto ended = co_await serve_.join();
  (void)ended;  // how it ended was logged by the task itself
}

asio::awaitable<std::expected<HttpServerHandle, std::string>> start_http_server(cli::SocketAddress addr,
                                                                                AppState state, bool prometheus,
                                                                                rt::ShutdownSignal shutdown,
                                                                                rt::Runtime& runtime) {
  if (auto probe = startup::probe_bind(addr); !probe) {
    co_return std::unexpected(fmt::format("failed to bind HTTP server to {}: {}", addr.to_string(), probe.error()));
  }
  auto server = std::make_shared<httplib::Server>();
  // cpp-httplib would add SO_REUSEPORT (see bind_probe.h).
  server->set_socket_options(startup::reuse_address_only);
  // cpp-httplib takes ownership of the returned pool and deletes it when listening ends.
  server->new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  // Cleared so that a value left by an earlier call is not reported as the bind error. If it is
  // still 0 after a failure, the text falls back to "bind failed".
  errno = 0;
  const bool bound = server->bind_to_port(bind_host(addr), addr.port);
  if (!bound) {
    co_return std::unexpected(fmt::format("failed to bind HTTP server to {}: {}", addr.to_string(),
                                          errno != 0 ? common::os_error_text(errno) : "bind failed"));
  }

  // `state` is moved from here on; later code must read routes->state.
  auto routes = std::make_shared<Routes>(Routes{std::move(state), &runtime});
  // Each registered lambda copies the shared_ptr, so Routes lives as long as the server holds its
  // handlers.
  auto route = [routes](void (Routes::*handler)(const httplib::Request&, httplib::Response&) const) {
    return [routes, handler](const httplib::Request& req, httplib::Response& res) { ((*routes).*handler)(req, res); };
  };
  server->Get("/health", route(&Routes::health));
  server->Get("/instances", route(&Routes::list_instances));
  server->Post("/instances/cleanup", ignoring_body(route(&Routes::cleanup)));
  server->Post("/cache/memory/cleanup", ignoring_body(route(&Routes::cleanup_memory_cache)));
  method_not_allowed(*server, "/health", "GET,HEAD", true);
  method_not_allowed(*server, "/instances", "GET,HEAD", true);
  method_not_allowed(*server, "/instances/cleanup", "POST", false);
  method_not_allowed(*server, "/cache/memory/cleanup", "POST", false);
  const bool metrics_on = prometheus && routes->state.prometheus != nullptr;
  if (metrics_on) {
    server->Get("/metrics", route(&Routes::metrics));
    method_not_allowed(*server, "/metrics", "GET,HEAD", true);
    NIMBRA_INFO("Starting HTTP server on {} (/health, /metrics, /instances, /instances/cleanup, /cache/memory/cleanup)",
                addr.to_string());
  } else {
    NIMBRA_INFO("Starting HTTP server on {} (/health, /instances, /instances/cleanup, /cache/memory/cleanup)",
                addr.to_string());
  }
  if (!is_loopback(addr)) {
    NIMBRA_WARN(
        "HTTP admin server on {} is reachable from other hosts and its routes are unauthenticated "
        "(instance and cache cleanup); bind --http-addr to a loopback address unless the network is trusted",
        addr.to_string());
  }

  // Serving runs on a blocking-pool thread until stop(); a failure is
  // reported here, a stop is not.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto listen = [server] { return server->listen_after_bind(); };
  auto serve = runtime.spawn([listen = std::move(listen), stopping]() mutable -> asio::awaitable<void> {
    const bool clean = co_await rt::spawn_blocking(std::move(listen));
    // `stopping` separates a listener that failed by itself from one that was told to stop by the
    // stopper task.
    if (!clean && !stopping->load()) NIMBRA_WARN("HTTP server stopped with error: {}", "listener failed");
  });
  // cpp-httplib's stop() only acts on a server that runs already: wait for
  // that, so that no later stop can be lost.
  while (!server->is_running() && !serve.is_finished()) co_await rt::sleep(std::chrono::milliseconds(1));
  auto stopper = runtime.spawn([server, stopping, shutdown]() -> asio::awaitable<void> {
    co_await shutdown.wait();
    // Set before stop(), because the listener may return, and the serve task read the flag, as
    // soon as stop() acts.
    stopping->store(true);
    server->stop();
  });
  co_return HttpServerHandle(std::move(server), std::move(serve), std::move(stopper));
}

}  // namespace nimbra::server::http_server
