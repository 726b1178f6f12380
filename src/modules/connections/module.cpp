// connections: reads the service configuration once and builds every shared service client.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bridge/asyncio.h"
#include "bridge/config.h"
#include "bridge/errors.h"
#include "bridge/json_codec.h"
#include "core/amqp/publisher.h"
#include "core/build/description.h"
#include "core/common/url.h"
#include "modules/connections/http_binding.h"
#include "modules/connections/redis_binding.h"

namespace py = pybind11;
using mosswork::bridge::config_value;
using mosswork::bridge::Domain;
using mosswork::bridge::is_on;

namespace mosswork::connections {
namespace {

// The text form of a configured value in URLs and lines: str() of it, as print and f-strings do.
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

// User names and passwords in URLs: percent-encoded, "/" kept.
std::string escape(py::handle v, const char* key) {
  if (v.is_none()) throw py::type_error(std::string(key) + " must be text, not None");
  return core::quote(text(v));
}

// scheme://user[:password]@address, the password part only when there is one.
std::string service_url(const char* scheme, const std::string& user, bool with_password,
                        const std::string& password, const std::string& address) {
  return std::string(scheme) + "://" + user + (with_password ? ":" + password : "") + "@" + address;
}

}  // namespace

// Builds and publishes the clients from config, the "service" section read beforehand.
void init_module(py::module_& m, py::object config) {
  m.attr("config") = config;
  auto get = [&](const char* key, py::object fallback = py::none()) {
    return config_value(config, key, fallback);
  };
  auto print = [](auto&&... parts) { py::module_::import("builtins").attr("print")(parts...); };

  // Plain Redis.
  py::object redis_host = get("redis_host");
  py::object redis_port = get("redis_port");
  py::object redis_username = get("redis_username", py::str("default"));
  py::object redis_password = get("redis_password", py::str(""));
  if (!is_on(redis_password)) redis_password = py::str("");
  py::object redis_db = get("redis_db");
  py::object redis_pool_max_connections = get("redis_pool_max_connections");
  std::string redis_escaped_username = escape(redis_username, "redis_username");
  std::string redis_escaped_password = escape(redis_password, "redis_password");
  const bool has_password = !text(redis_password).empty();
  py::object r = m.attr("Redis")(
      py::arg("host") = redis_host, py::arg("port") = redis_port, py::arg("db") = redis_db,
      py::arg("password") = has_password ? redis_password : py::none(),
      py::arg("socket_timeout") = 30, py::arg("max_connections") = redis_pool_max_connections);
  std::string redis_url =
      service_url("redis", redis_escaped_username, has_password, redis_escaped_password,
                  text(redis_host) + ":" + text(redis_port) + "/" + text(redis_db));
  m.attr("redis_host") = redis_host;
  m.attr("redis_port") = redis_port;
  m.attr("redis_username") = redis_username;
  m.attr("redis_password") = redis_password;
  m.attr("redis_db") = redis_db;
  m.attr("redis_pool_max_connections") = redis_pool_max_connections;
  m.attr("redis_escaped_username") = redis_escaped_username;
  m.attr("redis_escaped_password") = redis_escaped_password;
  m.attr("r") = r;

  // Redis mode.
  py::object redis_cluster = get("redis_cluster");
  py::object redis_sentinel_servers = get("redis_sentinel_servers");
  py::object redis_cluster_service_name = py::none();
  py::object r_master = py::none();
  py::object r_slaver = py::none();
  m.attr("redis_cluster") = redis_cluster;
  m.attr("redis_sentinel_servers") = redis_sentinel_servers;
  if (is_on(redis_sentinel_servers)) {
    redis_cluster_service_name = get("redis_cluster_service_name");
    py::object sentinel_cls = m.attr("Sentinel");
    py::object sentinel = sentinel_cls(redis_sentinel_servers, py::arg("password") = redis_password,
                                       py::arg("socket_timeout") = 5);
    m.attr("sentinel") = sentinel;
    auto pair_args = [&](const char* method) {
      return sentinel.attr(method)(redis_cluster_service_name, py::arg("password") = redis_password,
                                   py::arg("socket_timeout") = 5, py::arg("db") = 0,
                                   py::arg("username") = "default");
    };
    r_master = pair_args("master_for");
    r_slaver = pair_args("slave_for");
    if (is_on(redis_cluster)) {
      redis_url.clear();
      for (py::handle pair : redis_sentinel_servers) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(pair);
        redis_url += "sentinel://" + redis_escaped_username + ":" + redis_escaped_password + "@" +
                     text(seq[0]) + ":" + text(seq[1]) + ";";
      }
      print("connecting redis sentinel", redis_sentinel_servers);
    } else {
      print("connecting redis", redis_host, redis_port);
    }
  } else {
    print("connecting redis", redis_host, redis_port);
  }
  m.attr("redis_cluster_service_name") = redis_cluster_service_name;
  m.attr("r_master") = r_master;
  m.attr("r_slaver") = r_slaver;
  m.attr("redis_url") = redis_url;

  // RabbitMQ.
  py::object rabbitmq_host = get("rabbitmq_host");
  py::object rabbitmq_port = get("rabbitmq_port");
  py::object rabbitmq_username = get("rabbitmq_username", py::str("guest"));
  py::object rabbitmq_password = get("rabbitmq_password", py::str("quill"));
  py::object rabbitmq_vhost = get("rabbitmq_vhost", py::str("/"));
  std::string rabbitmq_escaped_username = escape(rabbitmq_username, "rabbitmq_username");
  std::string rabbitmq_escaped_password =
      is_on(rabbitmq_password) ? escape(rabbitmq_password, "rabbitmq_password") : std::string();
  const bool rabbitmq_has_password = is_on(rabbitmq_password);
  std::string rabbitmq_url = service_url(
      "amqp", rabbitmq_escaped_username, rabbitmq_has_password, rabbitmq_escaped_password,
      text(rabbitmq_host) + ":" + text(rabbitmq_port) + "/" + text(rabbitmq_vhost));
  m.attr("rabbitmq_host") = rabbitmq_host;
  m.attr("rabbitmq_port") = rabbitmq_port;
  m.attr("rabbitmq_username") = rabbitmq_username;
  m.attr("rabbitmq_password") = rabbitmq_password;
  m.attr("rabbitmq_vhost") = rabbitmq_vhost;
  m.attr("rabbitmq_escaped_username") = rabbitmq_escaped_username;
  m.attr("rabbitmq_escaped_password") = rabbitmq_escaped_password;
  m.attr("rabbitmq_url") = rabbitmq_url;
  // The address send_msg really uses: the same parts, escaped without exception.
  m.attr("_broker_url") =
      service_url("amqp", core::quote(text(rabbitmq_username), ""), rabbitmq_has_password,
                  rabbitmq_has_password ? core::quote(text(rabbitmq_password), "") : "",
                  text(rabbitmq_host) + ":" + text(rabbitmq_port) + "/" +
                      core::quote(text(rabbitmq_vhost), ""));
  print("connecting rabbitmq", rabbitmq_host, rabbitmq_port);

  // Vector database: each client reads its keys afresh.
  m.attr("vexlo_client") = m.attr("get_vexlo_client")();
  m.attr("async_vexlo_client") = m.attr("get_async_vexlo_client")();
  print("connecting vexlo", get("vexlo_host"), get("vexlo_port"));

  // Object store.
  py::object minio_endpoint = get("minio_endpoint");
  py::object minio_access_key = get("minio_access_key");
  py::object minio_secret_key = get("minio_secret_key");
  m.attr("minio_endpoint") = minio_endpoint;
  m.attr("minio_access_key") = minio_access_key;
  m.attr("minio_secret_key") = minio_secret_key;
  py::object status_forcelist = py::list();
  for (int s : {500, 502, 503, 504}) status_forcelist.attr("append")(s);
  py::object retry = m.attr("Retry")(py::arg("total") = 3, py::arg("backoff_factor") = 0.5,
                                     py::arg("status_forcelist") = status_forcelist);
  py::object http_client = m.attr("PoolManager")(
      py::arg("maxsize") = 100, py::arg("retries") = retry, py::arg("timeout") = 30.0);
  m.attr("retry") = retry;
  m.attr("http_client") = http_client;
  // A missing endpoint surfaces when the client is first used, as with the other services.
  m.attr("minio_client") =
      m.attr("Minio")(minio_endpoint, py::arg("access_key") = minio_access_key,
                      py::arg("secret_key") = minio_secret_key, py::arg("secure") = false,
                      py::arg("http_client") = http_client);
  print("connecting minio", minio_endpoint);

  // OpenSearch.
  py::object https = get("opensearch_https", py::bool_(false));
  const bool tls = bridge::tls_flag(https);
  py::object opensearch_cluster = get("opensearch_cluster");
  m.attr("opensearch_cluster") = opensearch_cluster;
  py::object opensearch_user = get("opensearch_user", py::str("admin"));
  py::object opensearch_passwd = get("opensearch_passwd", py::str("ferny"));
  py::object opensearch_host = get("opensearch_host");
  py::object os_cls = m.attr("OpenSearch");
  if (is_on(opensearch_cluster)) {
    py::tuple auth = py::make_tuple(opensearch_user, opensearch_passwd);
    m.attr("opensearch_auth") = auth;
    m.attr("opensearch_client") =
        os_cls(py::arg("hosts") = get("opensearch_hosts"), py::arg("http_auth") = auth,
               py::arg("use_ssl") = tls, py::arg("verify_certs") = false,
               py::arg("ssl_show_warn") = false);
  } else {
    std::string address = std::string(tls ? "https://" : "http://") + text(opensearch_user) + ":" +
                          text(opensearch_passwd) + "@" + text(opensearch_host);
    m.attr("opensearch_client") =
        os_cls(address, py::arg("use_ssl") = tls, py::arg("verify_certs") = false,
               py::arg("ssl_show_warn") = false);
  }
  print("connecting opensearch", opensearch_host);

  // OCR.
  py::object ocr_service_endpoint = get("ocr_service_endpoint");
  m.attr("ocr_service_endpoint") = ocr_service_endpoint;
  print("ocr service endpoint:", ocr_service_endpoint);
}

}  // namespace mosswork::connections

PYBIND11_MODULE(connections, m) {
  namespace conn = mosswork::connections;
  mosswork::bridge::install_error_translator();
  m.doc() = "The service's shared clients, built once from the configuration section \"service\".";
  m.attr("__version__") = std::string(mosswork::core::build::kVersion);

  // pybind11 keeps every registered class for the life of the process, so an init that fails
  // after registering cannot run again: its retry would die on "generic_type: type ... is
  // already registered". Hence the configuration is read before any class is registered: a
  // missing or malformed file fails cleanly, and an import after the file is mended succeeds.
  // What can still fail later (a client that cannot be built from the values) is kept, and
  // every later import of this process raises it again.
  py::object config = mosswork::bridge::service_section();
  static PyObject* failed_after_binding = nullptr;  // the first such error; kept for good
  if (failed_after_binding) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failed_after_binding)),
                    failed_after_binding);
    throw py::error_already_set();
  }
  auto vexlo_factory = [m](const char* cls) {
    return [m, cls]() {
      py::object config = m.attr("config");
      auto get = [&](const char* key) { return mosswork::bridge::config_value(config, key); };
      return m.attr(cls)(py::arg("url") = get("vexlo_host"), py::arg("port") = get("vexlo_port"),
                         py::arg("api_key") = get("vexlo_api_key"), py::arg("timeout") = 20.0,
                         py::arg("https") = false, py::arg("verify") = false);
    };
  };
  m.def("get_vexlo_client", vexlo_factory("VexloClient"),
        "A new VexloClient built from the configuration as it is now.");
  m.def("get_async_vexlo_client", vexlo_factory("AsyncVexloClient"),
        "A new AsyncVexloClient built from the configuration as it is now.");
  m.def(
      "send_msg",
      [m](py::handle msg_body, const std::string& exchange, const std::string& routing_key,
          const std::string& exchange_type) {
        std::string body = mosswork::bridge::json::dumps_utf8(msg_body, true);
        std::string url = py::str(m.attr("_broker_url")).cast<std::string>();
        mosswork::bridge::released(Domain::kAmqp, [&] {
          mosswork::core::amqp::publish(url, exchange, exchange_type, routing_key, body);
        });
      },
      py::arg("msg_body"), py::arg("exchange"), py::arg("routing_key"),
      py::arg("exchange_type") = "topic",
      "Publishes msg_body as JSON to the exchange (declared with its type) over a connection of "
      "its own.");
  try {
    conn::bind_redis(m);
    py::module_::import("mosswork_utils._redis").attr("publish")(m);
    conn::bind_http(m);
    mosswork::bridge::aio::bind_coroutine_type(m);
    conn::init_module(m, config);
  } catch (py::error_already_set& e) {
    failed_after_binding = py::object(e.value()).release().ptr();
    throw;
  } catch (const std::exception& e) {
    // A C++ error, raised as its Python exception.
    if (auto* builtin = dynamic_cast<const py::builtin_exception*>(&e)) {
      builtin->set_error();
    } else {
      mosswork::bridge::set_python_error(std::current_exception());
    }
    py::error_already_set error;
    failed_after_binding = error.value().inc_ref().ptr();
    throw error;
  }
}
