// Construction of the component graph and the start/stop of the application.
// The order of construction is fixed: registers, hub, register database
// reader (with an immediate background load), fiscal driver and its service,
// the registry holder, settings, service control, users, the message
// handlers, the dispatcher, and last the HTTP server.
//
// Threads: InitializeApp, Start and Shutdown run on the service wrapper's
// thread. Start adds the hub's run loop (hub_thread); the HTTP server owns its
// network threads and the clients' handler tasks; the register reader owns
// its load tasks; the fiscal driver owns its supervisor.
#include "app/app.h"

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "core/timefmt.h"
#include "devicedb/database_reader.h"
#include "devicedb/device_settings.h"
#include "devicedb/query_handler.h"
#include "devicedb/reader_interface.h"
#include "devices/registry.h"
#include "devices/routes.h"
#include "devices/service_control.h"
#include "devices/service_control_handler.h"
#include "devices/settings_handler.h"
#include "devices/settings_ini.h"
#include "devices/settings_service.h"
#include "dispatch/message_handler.h"
#include "fiscal/driver_setup.h"
#include "fiscal/ole_service.h"
#include "messaging/hub.h"
#include "messaging/message.h"
#include "platform/service_monitor.h"
#include "transport/server.h"
#include "users/handlers/auth_handler.h"
#include "users/handlers/user_handler.h"
#include "users/service.h"
#include "users/store.h"

namespace orvik::app {

// Everything the application owns, in construction order; members are
// destroyed in reverse, so the HTTP server (and with it every client's
// handler task) goes first.
struct App::Components {
  std::shared_ptr<devices::INILoader> ini_loader;
  std::shared_ptr<messaging::Hub> hub;
  std::shared_ptr<devicedb::DatabaseReader> db_reader;
  std::shared_ptr<fiscal::OLEClient> ole_client;
  std::shared_ptr<fiscal::OLEService> ole_service;
  std::shared_ptr<devices::Holder> holder;
  std::shared_ptr<devicedb::QueryHandler> query_handler;
  std::shared_ptr<devicedb::SettingsHandler> device_settings_handler;
  std::shared_ptr<devices::SettingsHandler> files_handler;
  std::shared_ptr<devices::ServiceControlHandler> service_control_handler;
  std::shared_ptr<users::Store> auth_store;
  std::shared_ptr<users::AuthHandler> auth_handler;
  std::shared_ptr<users::UserHandler> user_handler;
  std::shared_ptr<dispatch::MessageHandler> dispatcher;
  std::unique_ptr<transport::Server> server;

  std::thread hub_thread;  // runs Hub::Run from Start until Shutdown
};

namespace {

// Broadcasts a change of the fiscal worker's availability to every client.
void BroadcastOleStatus(const std::shared_ptr<messaging::Hub>& hub, logging::Logger& logger,
                        bool up, const std::string& reason) {
  // The reason key is left out when empty; changedAt is the current wall-clock time in RFC 3339
  // form.
  boost::json::object payload;
  payload["up"] = up;
  if (!reason.empty()) payload["reason"] = reason;
  payload["changedAt"] = FormatRfc3339Nano(std::chrono::system_clock::now());
  auto msg = messaging::NewMessage("ole.status.changed", payload);
  // If the envelope cannot be built, the error is logged and nothing is broadcast or logged about
  // the state change.
  if (!msg.ok()) {
    logger.Error("Failed to build OLE status message", {{"error", msg.error()}});
    return;
  }
  if (auto st = hub->Broadcast(*msg); !st.ok()) {
    logger.Error("Failed to broadcast OLE status", {{"error", st.error()}});
  }
  // The change is logged even when the broadcast failed: up at Info, down at Warn with its reason.
  if (up) {
    logger.Info("OLE worker up");
  } else {
    logger.Warn("OLE worker down", {{"reason", reason}});
  }
}

// Registers `type` → handler method, failing the start on a wiring mistake.
template <typename H>
Status Route(dispatch::MessageHandler& d, std::string_view type, std::shared_ptr<H> h,
             void (H::*method)(const Context&, messaging::Client&, const messaging::Message&)) {
  // H is deduced from both the handler pointer and the member pointer, so they must match; the
  // registration status is returned so the caller can stop at the first failure.
  return d.RegisterRoute(type, dispatch::Bind(std::move(h), method));
}

Status RegisterQueryRoutes(dispatch::MessageHandler& d,
                           const std::shared_ptr<devicedb::QueryHandler>& q,
                           const std::shared_ptr<devicedb::SettingsHandler>& s) {
  using Q = devicedb::QueryHandler;
  using S = devicedb::SettingsHandler;
  // All eleven query routes share one handler and one method signature, so a table and a single
  // loop register them, stopping at the first failing route.
  struct {
    std::string_view type;
    void (Q::*method)(const Context&, messaging::Client&, const messaging::Message&);
  } const query_routes[] = {
      {"device.query.list", &Q::HandleDeviceListQuery},
      {"device.query.payment-methods", &Q::HandlePaymentMethodsQuery},
      {"device.command.create-payment-method", &Q::HandleCreatePaymentMethod},
      {"device.command.update-payment-method", &Q::HandleUpdatePaymentMethod},
      {"device.query.operators", &Q::HandleOperatorsQuery},
      {"device.query.tax-rates", &Q::HandleTaxRatesQuery},
      {"device.query.shifts", &Q::HandleShiftsQuery},
      {"device.query.checks", &Q::HandleChecksQuery},
      {"device.query.check-items", &Q::HandleCheckItemsQuery},
      {"device.query.check.search", &Q::HandleCheckSearchQuery},
      {"device.command.refresh", &Q::HandleRefreshDevice},
  };
  for (const auto& r : query_routes) {
    if (auto st = Route(d, r.type, q, r.method); !st.ok()) return st;
  }
  if (auto st = Route(d, "device.query.settings", s, &S::HandleSettingsQuery); !st.ok()) return st;
  return Route(d, "device.command.update-setting", s, &S::HandleUpdateSetting);
}

}  // namespace

// c_ starts out empty; InitializeApp, a friend, fills it in.
App::App(std::shared_ptr<config::Config> config, std::shared_ptr<logging::Logger> logger,
         bool no_browser)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      no_browser_(no_browser),
      c_(std::make_unique<Components>()) {}

// Covers Start without a later Shutdown: the hub loop is stopped and joined, since destroying a
// joinable std::thread terminates the program.
App::~App() {
  if (c_->hub_thread.joinable()) {
    (void)c_->hub->Shutdown();
    c_->hub_thread.join();
  }
}

// Any failure returns a wrapped error, and the partly built App is destroyed, releasing its
// components in reverse member order.
Result<std::unique_ptr<App>> InitializeApp(const Context& ctx,
                                           std::shared_ptr<config::Config> config,
                                           std::shared_ptr<logging::Logger> logger,
                                           bool no_browser) {
  config::Config& cfg = *config;
  auto app = std::unique_ptr<App>(new App(config, logger, no_browser));
  App::Components& c = *app->c_;
  logger->Debug("Initializing application components");

  // Registers from settings.ini; a missing file leaves an empty registry.
  logger->Debug("Loading settings.ini from Tarvel path", {{"path", cfg.tarvel.path}});
  c.ini_loader = std::make_shared<devices::INILoader>(logger);
  devices::SettingsPtr settings =
      devices::LoadSettingsOrEmpty(*c.ini_loader, cfg.tarvel.path, *logger);

  logger->Debug("Initializing WebSocket Hub");
  c.hub = messaging::Hub::New(logger);

  logger->Debug("Initializing database reader", {{"timeout", cfg.pos.timeout}});
  // Retry attempts are clamped to at least 1, so a configured 0 still allows one attempt.
  devicedb::ReaderOptions reader_options{cfg.pos.timeout, std::max(1, cfg.pos.retry_attempts),
                                         cfg.pos.retry_backoff};
  c.db_reader =
      devicedb::DatabaseReader::New(logger, reader_options, cfg.tarvel.path, c.ini_loader);

  logger->Debug("Starting background database loading");
  // Loading starts now with the hub passed in; InitializeApp does not wait for it to finish.
  c.db_reader->LoadDevicesData(ctx, settings->devices, c.hub);

  // The fiscal driver: the worker-based bridge, or the simulated one when
  // configured or when the bridge cannot be created.
  fiscal::OLEDriver driver = fiscal::NewOLEDriver(logger, cfg.ole, cfg.tarvel.path);
  c.ole_client = driver.client;
  logger->Debug("Initializing OLE service", {{"timeout", cfg.ole.timeout}});
  c.ole_service = std::make_shared<fiscal::OLEService>(logger, driver.client, cfg.ole.timeout,
                                                       cfg.ole.report_timeout);
  if (driver.supervisor) {
    std::weak_ptr<messaging::Hub> weak_hub = c.hub;
    // The callback holds only a weak pointer to the hub, so the supervisor does not keep the hub
    // alive, and once the hub is gone status changes are dropped.
    driver.supervisor->SetStatusCallback([weak_hub, logger](bool up, const std::string& reason) {
      if (auto hub = weak_hub.lock()) BroadcastOleStatus(hub, *logger, up, reason);
    });
    driver.supervisor->StartSupervisor();
  }

  // From here on every component shares the registry holder.
  c.holder = std::make_shared<devices::Holder>(settings);

  logger->Debug("Initializing query handler");
  c.query_handler = std::make_shared<devicedb::QueryHandler>(
      logger, c.holder, std::make_shared<devicedb::DatabaseReaderAdapter>(c.db_reader, c.hub));

  logger->Debug("Initializing settings service");
  auto device_settings = std::make_shared<devicedb::SettingsService>(
      logger, c.holder, c.ini_loader, cfg.tarvel.path, c.db_reader, c.hub);
  c.device_settings_handler = std::make_shared<devicedb::SettingsHandler>(logger, device_settings);
  auto files_service =
      std::make_shared<devices::SettingsService>(logger, c.holder, cfg.tarvel.path);
  c.files_handler = std::make_shared<devices::SettingsHandler>(
      logger, std::make_shared<devices::SettingsServiceAdapter>(files_service));

  logger->Debug("Initializing service control service");
  auto monitor = std::make_shared<platform::WindowsServiceMonitor>();
  auto service_control =
      std::make_shared<devices::ServiceControlService>(logger, cfg.tarvel.path, monitor);
  c.service_control_handler = std::make_shared<devices::ServiceControlHandler>(
      logger, std::make_shared<devices::ServiceControlServiceAdapter>(service_control));

  // Users, rights and sessions live beside the registers' data.
  const std::string users_db = (std::filesystem::path(cfg.tarvel.path) / "users.db").string();
  logger->Debug("Initializing auth service", {{"users_db", users_db}});
  auto store = users::OpenStore(users_db);
  if (!store.ok()) return Error::Wrap("open users db", store.error());
  // The opened store is moved out of its unique_ptr into shared ownership, so Shutdown can close
  // it.
  c.auth_store = std::shared_ptr<users::Store>(std::move(store.value()));
  auto auth_service = std::make_shared<users::Service>(c.auth_store, cfg.demo.enabled);
  c.auth_handler = std::make_shared<users::AuthHandler>(logger, auth_service);
  c.user_handler = std::make_shared<users::UserHandler>(logger, auth_service);
  // Provisioning the demo admin is part of initialisation; if it fails, InitializeApp fails.
  if (cfg.demo.enabled) {
    if (auto st =
            auth_service->EnsureDemoAdmin(ctx, cfg.demo.admin_login, "", cfg.demo.admin_password);
        !st.ok()) {
      return Error::Wrap("provision demo admin", st.error());
    }
    logger->Info("Demo admin provisioned", {{"login", cfg.demo.admin_login}});
  }

  logger->Debug("Initializing message handler");
  c.dispatcher = std::make_shared<dispatch::MessageHandler>(logger, c.hub);
  // The initializer list runs all five registrations before the loop, so each one is attempted
  // even if an earlier one failed; the first failure in list order is reported.
  for (Status st : {c.auth_handler->RegisterRoutes(*c.dispatcher),
                    c.user_handler->RegisterRoutes(*c.dispatcher),
                    RegisterQueryRoutes(*c.dispatcher, c.query_handler, c.device_settings_handler),
                    devices::RegisterRoutes(*c.dispatcher, c.files_handler),
                    devices::RegisterRoutes(*c.dispatcher, c.service_control_handler)}) {
    if (!st.ok()) return Error::Wrap("register message handlers", st.error());
  }

  logger->Debug("Initializing HTTP server");
  // Only constructed here; Start binds and starts it.
  c.server = std::make_unique<transport::Server>(cfg, logger, c.hub, c.dispatcher);

  logger->Debug("Application components initialized");
  return app;
}

Status App::Start(const Context& ctx) {
  logger_->Debug("Starting application services");
  // The thread copies the hub pointer and the context, and is started before the server so the hub
  // loop is already running when clients can connect.
  c_->hub_thread = std::thread([hub = c_->hub, ctx] { hub->Run(ctx); });
  logger_->Debug("WebSocket Hub started");
  // On failure the hub thread keeps running; Shutdown or the destructor stops and joins it.
  if (auto st = c_->server->Start(); !st.ok()) {
    return Error::Wrap("failed to start HTTP server", st.error());
  }
  return OkStatus();
}

Status App::Shutdown(const Context& ctx) {
  logger_->Debug("Starting graceful shutdown");
  // The server stops first, then the hub, then its thread is joined, and only then are the
  // register reader, the fiscal service and the user store closed; each error is only logged, so
  // every step runs and the result is always Ok.
  if (auto st = c_->server->Shutdown(ctx); !st.ok()) {
    logger_->Warn("Server shutdown error", {{"error", st.error()}});
  }
  if (auto st = c_->hub->Shutdown(); !st.ok()) {
    logger_->Warn("Hub shutdown error", {{"error", st.error()}});
  }
  // The joinable check lets Shutdown run without Start, or a second time, since join on a thread
  // that is not joinable throws.
  if (c_->hub_thread.joinable()) c_->hub_thread.join();
  if (c_->db_reader) c_->db_reader->Close();
  if (auto st = c_->ole_service->Close(); !st.ok()) {
    logger_->Warn("OLE client close error", {{"error", st.error()}});
  }
  if (c_->auth_store) {
    if (auto st = c_->auth_store->Close(); !st.ok()) {
      logger_->Warn("Auth store close error", {{"error", st.error()}});
    }
  }
  logger_->Debug("Graceful shutdown completed");
  return OkStatus();
}

}  // namespace orvik::app
