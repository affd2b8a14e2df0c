/*
 * Turns the command line into a running application and ends it again. parse_run_options fills a
 * RunOptions; run answers the informational options itself, claims the single instance, and lets
 * assemble build the application from a context, a backend, an access check and the managed
 * states. The order matters: the backend and access check need the context's authority, and states
 * can be managed only once the builder has produced the application. During the event loop, run
 * passes events to on_run_event, which stops the services on exit, while a watchdog bounds how
 * long an exit may take.
 */
#include "app/run.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/account_service.hpp"
#include "app/second_instance.hpp"
#include "app/catalogue.hpp"
#include "app/dispatch.hpp"
#include "app/launch_args.hpp"
#include "app/log_format.hpp"
#include "app/plugin_catalogue.hpp"
#include "app/plugins/resources.hpp"
#include "app/setup.hpp"
#include "context/context.hpp"
#include "context/authority.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/public_address.hpp"
#include "sessions/file_download.hpp"
#include "sessions/http_proxy.hpp"
#include "engines/managed_engine_state.hpp"
#include "gateway/chat_server.hpp"
#include "kite/applet_windows.hpp"

namespace orbitane::app {
namespace {

// 8388608 bytes; the failure text in produce_context spells the size out, so change both together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Runs build_context on a thread with an 8 MiB stack and waits for it.
Result<context::AppContext> produce_context(std::shared_ptr<const context::EmbeddedAssets> assets) {
  // The job lives on the caller's stack and is lent to the thread by pointer, which holds only
  // because the function joins the thread before it returns. An empty `out` after the join means
  // failure, with the reason in `error`.
  struct Job {
    std::shared_ptr<const context::EmbeddedAssets> assets;
    std::optional<context::AppContext> out;
    std::string error;
  } job{std::move(assets), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t th;
  // `rc` carries the first failure: the thread is created only when the stack size was accepted,
  // and a single check below covers both steps.
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  if (rc == 0) {
    // pthread_create takes a plain function pointer, so the lambda captures nothing and gets the
    // job through its void pointer.
    rc = pthread_create(
        &th, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          // An exception leaving a thread's start routine would end the process, so it is turned
          // into the job's error text here.
          try {
            const auto commands = app_commands();
            auto ctx = context::build_context(j->assets, commands);
            if (ctx) j->out = std::move(*ctx);
            else j->error = ctx.error();
          } catch (const std::exception& e) {
            j->error = e.what();
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail_text("unable to create thread with 8MiB stack");
  pthread_join(th, nullptr);
  // Reading the job without a lock is fine from here on, because the join has ordered the thread's
  // writes before this point.
  if (!job.out) {
    std::fprintf(stderr, "failed to produce the generated application context: %s\n", job.error.c_str());
    return fail("failed to produce the generated application context: {}", job.error);
  }
  return std::move(*job.out);
}

// Ends the process when an orderly exit has not ended it in time (an exit clean-up or a page that
// does not let go): a quit always ends.
void start_quit_watchdog(std::chrono::milliseconds limit, int code) {
  try {
    // The thread is detached and outlives this call, so both values are captured by copy.
    std::thread([limit, code] {
      std::this_thread::sleep_for(limit);
      log::error("[Lifecycle] the application did not end in time after the exit request; ending it now");
      log::flush();
      // _Exit runs no destructors and no atexit handlers, which may be the very things that hang.
      // Nothing else would write out buffered log lines, hence the flush before it.
      std::_Exit(code);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the orderly exit is all there is.
  }
}

// Whether a listener could be opened on host:port now (a taken default port is given up). The
// bridge holds the IPv6 loopback beside 127.0.0.1, so that one must be free too.
bool port_free(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be learned, so the port counts as free and the real listener is
  // left to try it.
  if (fd < 0) return true;
  // Address reuse lets the probe bind although old connections on the port still linger in
  // TIME_WAIT, so a quick restart does not look like a taken port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A host that is not an IPv4 address is left to the bridge to try.
  bool v4 = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
  // For a host that is not IPv4 the bind is skipped and `ok` is true.
  bool ok = !v4 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  if (!ok || !v4 || addr.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return ok;
  int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A system without IPv6 has no second loopback to conflict with.
  if (fd6 < 0) return true;
  ::setsockopt(fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(static_cast<std::uint16_t>(port));
  addr6.sin6_addr = in6addr_loopback;
  // Only "address in use" counts as taken. Where IPv6 exists but ::1 is not configured, the bind
  // fails with another error and the port is still free. errno is read before close could change
  // it.
  ok = ::bind(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 || errno != EADDRINUSE;
  ::close(fd6);
  return ok;
}

// A port option's value: a number from 0 to 65535; anything else sets `error` and gives nothing.
std::optional<std::uint16_t> parse_port(std::string_view option, std::string_view v, std::string& error) {
  // from_chars must consume the whole text: "80x" stops at the x, "+80" does not parse, "-1"
  // parses but is out of range, and a number too big for int sets `ec`. All of these are refused.
  int port = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535) {
    error = fmt::format("invalid {} value {}: a port is a number from 0 to 65535", option, log::quoted(v));
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// An "--account-service=" value: an http or https address; its trailing "/" are dropped.
std::optional<std::string> parse_service_address(std::string_view v, std::string& error) {
  std::string base(v);
  while (base.ends_with('/')) base.pop_back();
  const auto rest = base.starts_with("https://") ? base.substr(8) : base.starts_with("http://") ? base.substr(7) : "";
  // The bytes are taken as unsigned: as signed char, UTF-8 bytes above 0x7f would be negative and
  // count as control characters.
  const bool bad_char = std::any_of(base.begin(), base.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  if (rest.empty() || rest.find_first_of("/?#") != std::string::npos || bad_char) {
    error = fmt::format("invalid --account-service value {}: an http:// or https:// address without a path", log::quoted(v));
    return std::nullopt;
  }
  return base;
}

}  // namespace

// Parsing does not stop at a bad value: the option keeps its earlier setting and usage_error is
// set, which makes run refuse the start. With several bad values the last message stays; a later
// good value does not clear it. A repeated single-value option takes its last valid value.
RunOptions parse_run_options(int argc, char** argv) {
  RunOptions o;
  o.desktop = true;
  o.headless.port = kDefaultBridgePort;
  // Stays true only while no --port is given. Even an explicit --port with the default number
  // turns it off, and then assemble does not fall back to another port.
  o.default_port = true;
  if (argc > 0) o.program = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every argument is kept, recognised or not, because process_arguments hands the full list to
    // a running instance and to the launch state.
    o.args.push_back(a);
    if (a.starts_with("--port=")) {
      if (auto port = parse_port("--port", std::string_view(a).substr(7), o.usage_error)) o.headless.port = *port;
      o.default_port = false;
    } else if (a.starts_with("--gateway-port=")) {
      if (auto port = parse_port("--gateway-port", std::string_view(a).substr(15), o.usage_error)) o.gateway.port = *port;
    } else if (a.starts_with("--resolve=")) {
      std::string entry = a.substr(10);
      if (http::valid_host_map_entry(entry)) {
        o.host_map.push_back(std::move(entry));
      } else {
        o.usage_error = fmt::format("invalid --resolve value {}: expected HOST:PORT:ADDRESS", log::quoted(entry));
      }
    } else if (a.starts_with("--admit-address=")) {
      std::string entry = a.substr(16);
      // The last colon divides address and port, since an IPv6 address has colons of its own:
      // "[::1]:8080" gives host "[::1]" and port "8080", and is stored as "::1:8080" once the
      // brackets are off.
      auto colon = entry.rfind(':');
      std::string host = colon == std::string::npos ? "" : entry.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      // Scratch space for inet_pton, large enough for both families; only whether the text parses
      // matters.
      in6_addr any;
      std::string error;
      // The empty-host test must come first: without a colon the host is empty, and the port is
      // then not looked at. The port's own message goes to a local `error`, so that the user sees
      // the ADDRESS:PORT one instead.
      if (host.empty() || (::inet_pton(AF_INET, host.c_str(), &any) != 1 && ::inet_pton(AF_INET6, host.c_str(), &any) != 1) ||
          !parse_port("--admit-address", std::string_view(entry).substr(colon + 1), error)) {
        o.usage_error = fmt::format("invalid --admit-address value {}: expected ADDRESS:PORT", log::quoted(entry));
      } else {
        // assemble compares these entries as text with the address and port of a connection, so
        // both sides must build the same form, without brackets.
        o.admitted_addresses.push_back(host + ":" + entry.substr(colon + 1));
      }
    } else if (a.starts_with("--account-service=")) {
      if (auto base = parse_service_address(std::string_view(a).substr(18), o.usage_error)) o.account_service = *base;
    } else if (a.starts_with("--pages=")) {
      o.pages_dir = a.substr(8);
    } else if (a == "--headless") {
      o.desktop = false;
    } else if (a == "--list-unimplemented") {
      o.list_unimplemented = true;
    } else if (a == "--help" || a == "-h") {
      o.show_help = true;
    } else if (a == "--version") {
      o.show_version = true;
    } else if (a.starts_with("-") && !a.starts_with("--run-flow=") && !a.starts_with("--run-app=")) {
      // The two --run- options are known but not interpreted here; like URLs and package paths,
      // they travel on in `args`.
      o.unknown_options.push_back(a);
    }
  }
  return o;
}

// The option names and the default port are written out by hand, so a change in parse_run_options
// needs one here too.
std::string usage_text() {
  return "Usage: orbitane [options] [orbitane://URL | PACKAGE.kite]\n"
         "\n"
         "Starts Orbitane in its desktop windows. Without a display it runs in browser mode:\n"
         "open the printed http://127.0.0.1:... address. A start while Orbitane runs for this user hands\n"
         "its arguments to the running instance and ends. Ctrl+C (or SIGTERM) stops it.\n"
         "\n"
         "Options:\n"
         "  --headless            browser mode even when a display is there\n"
         "  --port=N              the page bridge's port (default 1420, any free one when that is\n"
         "                        taken; 0: any free port)\n"
         "  --gateway-port=N      the local AI gateway's port (0: any free port)\n"
         "  --account-service=URL the account service's address (http:// or https://)\n"
         "  --pages=DIR           serve the pages from DIR instead of the built-in ones\n"
         "  --resolve=HOST:PORT:ADDRESS\n"
         "                        connect to ADDRESS for HOST on PORT (no name lookup); repeatable\n"
         "  --admit-address=ADDRESS:PORT\n"
         "                        let downloads a model or page chose reach this server\n"
         "                        although it is not public (tests); repeatable\n"
         "  --run-flow=ID         run the flow ID once started\n"
         "  --run-app=PATH        open the mini-app package PATH once started\n"
         "  --list-unimplemented  print the commands that are not built yet\n"
         "  --help                print this text\n"
         "  --version             print the version\n"
         "\n"
         "In a source checkout: scripts/run installs what is missing, builds and starts Orbitane;\n"
         "scripts/test builds and runs every test.\n";
}

// Program name first, as in argv; the instance claim, the launch state and the deep-link search
// all take this same list.
std::vector<std::string> process_arguments(const RunOptions& options) {
  std::vector<std::string> all{options.program};
  all.insert(all.end(), options.args.begin(), options.args.end());
  return all;
}

std::vector<shell::PluginSpec> plugin_registrations() {
  return {
      {"log", {{"level", "info"}, {"max_file_size", 2'000'000}, {"rotation_keep", 5},
               {"timezone", "local"}, {"targets", {"stdout", "log_dir"}}}},
      {"opener", Json::object()},
      {"fs", Json::object()},
      {"dialog", Json::object()},
      {"shell", Json::object()},
      {"notification", Json::object()},
      {"sql", {{"migrations", Json::array()}}},
      {"global-shortcut", {{"shortcuts", Json::array()}, {"handler", false}}},
      {"autostart", {{"args", Json::array()}, {"app_name", "default"}}},
      {"decorum", Json::object()},
      {"http", Json::object()},
      {"deep-link", {{"schemes", "from-context"}}},
      {"single-instance", {{"callback", "on_second_instance"}}},
  };
}

namespace {

// The asset protocol of both shells, confined as the permission authority says (a mini-app
// window to the folder its package was unpacked to).
std::function<Result<std::filesystem::path>(std::string_view, std::string_view)> asset_access(
    std::shared_ptr<const context::Authority> authority, std::shared_ptr<kite::AppletWindows> applets) {
  // The lambda shares ownership of both objects, so they last as long as the backend keeps it. The
  // window's scope is looked up on every request, so windows opened after start-up are covered. A
  // label without an applet scope passes no folder.
  return [authority = std::move(authority), applets = std::move(applets)](std::string_view label, std::string_view path) {
    auto scope = applets->scope_of(label);
    return authority->permit_asset(label, scope ? std::optional(scope->folder) : std::nullopt, path);
  };
}

std::unique_ptr<shell::GtkBackend> desktop_backend(const RunOptions& options, const platform::Platform& platform,
                                                   std::shared_ptr<const context::Authority> authority,
                                                   std::shared_ptr<kite::AppletWindows> applets) {
  shell::GtkOptions gtk = options.gtk;
  // Monitors given in the options win over the platform's.
  if (!gtk.monitors) gtk.monitors = platform.monitors;
  gtk.asset_access = asset_access(std::move(authority), std::move(applets));
  return std::make_unique<shell::GtkBackend>(std::move(gtk));
}

}  // namespace

// With --headless the display is not probed at all.
bool use_desktop(const RunOptions& options) {
  return options.desktop && shell::GtkBackend::display_available(options.gtk.display);
}

// Builds everything but starts nothing: the event loop begins in run. Failures come back as text,
// and the builder and backend made so far are released on the way out.
Result<std::unique_ptr<shell::App>> assemble(const RunOptions& options) {
  if (!options.platform) return fail_text("no platform services were given");
  shell::AppBuilder builder;
  for (auto& p : plugin_registrations()) builder.plugin(std::move(p));
  builder.setup(on_setup);
  builder.invoke_handler(invoke_dispatch);
  builder.off_loop_handler(invoke_dispatch_off_loop);
  builder.quit_deadline(options.quit_deadline);
  auto applets = std::make_shared<kite::AppletWindows>();
  auto ctx = produce_context(context::embedded_assets());
  if (!ctx) return fail_text(ctx.error());
  std::unique_ptr<shell::Backend> backend;
  if (use_desktop(options)) {
    backend = desktop_backend(options, *options.platform, ctx->authority, applets);
  } else {
    if (options.desktop) log::outf("No display could be opened: Orbitane runs in browser mode.");
    shell::HeadlessOptions headless = options.headless;
    // Only the untouched default port may be swapped for a free one; a port the user asked for is
    // passed on as it is. The change is made to a copy, so `options` keeps its values.
    if (options.default_port && !port_free(headless.host, headless.port)) {
      log::outf("The default port {} is taken: the interface is served on another port.", headless.port);
      headless.port = 0;
    }
    headless.asset_access = asset_access(ctx->authority, applets);
    headless.page_storage = true;
    backend = std::make_unique<shell::HeadlessBackend>(headless);
  }
  // This plain pointer is taken before the backend is moved into the builder. Moving the
  // unique_ptr does not move the object, so the access check and the gateway origin below can
  // still use it; it must not be used after the application is gone.
  shell::Backend* shell = backend.get();
  builder.access_check(context::make_access_check(
      ctx->authority, [shell](std::string_view origin) { return shell->is_own_origin(origin); }));
  builder.backend(std::move(backend));

  // Must precede build, which takes the configuration by move. Only that member is moved, so
  // ctx->authority is still usable afterwards.
  if (options.pages_dir) ctx->config.pages_dir = options.pages_dir;
  auto app = builder.build(std::move(ctx->config));
  if (!app) return fail("error while building the application: {}", app.error());
  (*app)->manage(applets);
  (*app)->manage(std::const_pointer_cast<context::Authority>(ctx->authority));
  (*app)->manage(options.platform);
  (*app)->manage(std::make_shared<LaunchArgs>(LaunchArgs{process_arguments(options), options.launch_delays}));
  (*app)->manage(std::make_shared<BuiltinSettings>(options.builtins));
  (*app)->manage(std::make_shared<AccountService>(
      AccountService{options.account_service.empty() ? std::string(ORBITANE_ACCOUNT_SERVICE) : options.account_service}));
  manage_plugin_states(**app, collect_deep_link_urls(process_arguments(options)));
  if (!options.admitted_addresses.empty()) {
    // The list is copied into the lambda because the settings that hold it outlive this call.
    // Public addresses pass at once; others need an exact entry.
    auto admit = [list = options.admitted_addresses](const sockaddr* sa) {
      if (is_public_socket_address(sa)) return true;
      // Ports are in network byte order in the socket address. An address of another family gets
      // -1, which matches no entry, as parsed ports start at 0.
      const int port = sa->sa_family == AF_INET    ? ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port)
                       : sa->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)
                                                   : -1;
      return std::ranges::find(list, socket_address_text(sa) + ":" + std::to_string(port)) != list.end();
    };
    (*app)->manage(std::make_shared<sessions::DownloadSettings>(sessions::DownloadSettings{.admit_address = admit}));
    (*app)->manage(std::make_shared<sessions::ProxySettings>(sessions::ProxySettings{.admit_address = admit}));
  }
  // The application's own pages are the gateway's too.
  gateway::GatewaySettings gw = options.gateway;
  // The cast gives null for the desktop backend, whose pages have a fixed origin; the bridge's
  // origin has to be asked for.
  auto* bridge = dynamic_cast<shell::HeadlessBackend*>(shell);
  gw.app_origins.push_back(bridge ? bridge->own_origin() : std::string(shell::kPageOrigin));
  (*app)->manage(std::make_shared<gateway::Gateway>(std::move(gw)));
  return app;
}

// Returns 2 for a bad option value, 1 when the instance claim or assembly fails, 0 for
// informational options and a forwarded start, and otherwise the application's own code. The usage
// error is checked first, so "--port=x --help" prints the error and returns 2.
int run(const RunOptions& options) {
  if (!options.usage_error.empty()) {
    std::fprintf(stderr, "orbitane: %s\nTry 'orbitane --help'.\n", options.usage_error.c_str());
    return 2;
  }
  for (const auto& unknown : options.unknown_options)
    std::fprintf(stderr, "orbitane: unknown option %s ignored\n", log::quoted(loggable_argument(unknown)).c_str());
  if (options.show_help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (options.show_version) {
    std::printf("Orbitane %.*s\n", static_cast<int>(context::kVersion.size()), context::kVersion.data());
    return 0;
  }
  if (options.list_unimplemented) {
    for (auto name : unimplemented_commands()) std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    for (const auto& key : unimplemented_plugin_keys()) std::printf("%s\n", key.c_str());
    return 0;
  }
  // Comes after the informational options, so asking for help or the version neither claims the
  // instance nor disturbs a running one.
  auto claim = claim_single_instance(context::kIdentifier, process_arguments(options));
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().c_str());
    return 1;
  }
  if (claim->outcome == shell::SingleInstance::Outcome::forwarded) {
    if (claim->detail.empty()) {
      std::printf("Orbitane is already running; the running instance took this start.\n");
    } else {
      std::printf("Orbitane is already running at %s; the running instance took this start.\n", claim->detail.c_str());
    }
    return 0;
  }
  // Set before assemble, so the mapping is in place before the application's parts are built.
  http::set_host_map(options.host_map);
  // The one place the machine's own services are made.
  RunOptions assembled = options;
  // Services supplied by the caller are kept; `assembled` is a copy because `options` is const.
  if (!assembled.platform) assembled.platform = platform::linux_platform();
  auto app = assemble(assembled);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  // `claim` keeps ownership and lives past the event loop, so the callback can hold a plain
  // pointer. It may be null, hence the checks.
  shell::SingleInstance* guard = claim->instance.get();
  const auto deadline = options.quit_deadline;
  int code = (*app)->run([guard, deadline](shell::App& a, shell::RunEvent e) {
    // Second starts are taken once setup has made the windows they restore.
    if (e == shell::RunEvent::ready && guard) {
      // The bridge's URL is handed to the guard; with desktop windows the text is empty.
      auto* bridge = dynamic_cast<shell::HeadlessBackend*>(&a.backend());
      guard->serve(
          a, [](shell::App& a2, shell::SecondStart s) { on_second_instance(a2, s.args, s.cwd); },
          bridge ? bridge->url() : std::string());
    }
    // The orderly end gets the deadline; the watchdog a second more.
    if (e == shell::RunEvent::exit_requested) start_quit_watchdog(deadline + std::chrono::seconds(1), a.exit_code());
    // For an exit request this runs after the watchdog has started, so clean-up that hangs is
    // already covered by the time limit.
    on_run_event(a, e);
  });
  if (guard) guard->stop();
  if ((*app)->abandoned_work()) {
    // Still running work may use the application: end without taking it down.
    log::warn("[Lifecycle] work still running at the quit deadline was abandoned");
    // _Exit will not run destructors, so the instance claim is released and the log flushed by
    // hand.
    claim->instance.reset();
    log::flush();
    std::_Exit(code);
  }
  return code;
}

// Acts only on the final exit event: the gateway stops first, then open plug-in resources are
// closed, then the engine process is ended. A state that was not managed is skipped.
void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  log::info("[Lifecycle] App exiting, cleaning up managed services...");
  if (auto gw = app.state<gateway::Gateway>()) gw->stop();
  if (auto open = app.state<plugins::Resources>()) open->close_all();
  auto engine = app.state<engines::ManagedEngineState>();
  if (!engine) return;
  auto slot = engine->server_process.lock();
  if (!slot) return;  // a holder failed while holding it: leave the child alone
  // Moving the child out empties the slot, so other holders of this state no longer find a process
  // that is being ended.
  std::unique_ptr<platform::ChildProcess> child = std::move(**slot);
  // The results are ignored because the exit goes on either way; waiting after the terminate
  // request lets the child finish before this process does.
  if (child) {
    (void)child->terminate();
    (void)child->wait();
    log::info("[Lifecycle] llama-server 引擎进程已终止");
  }
}

}  // namespace orbitane::app
