#include "app/setup.hpp"

#include <array>
#include <memory>

#include "app/decode.hpp"
#include "app/file_association.hpp"
#include "app/launch_args.hpp"
#include "app/setup_states.hpp"
#include "app/tray.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "desktop/process_manager.hpp"
#include "desktop/system_stats.hpp"
#include "engines/managed_engine_state.hpp"
#include "engines/model_providers_state.hpp"
#include "engines/official_model_cache.hpp"
#include "engines/official_models.hpp"
#include "gateway/chat_server.hpp"
#include "kite/packages.hpp"

namespace orbitane::app {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 1> kDarkTitleBarWindows = {"workbench"};
constexpr std::uint32_t kImmersiveDarkMode = 20;
constexpr std::string_view kOcrHelper = "RapidOCR-json.exe";
// Our own helper on the system OCR, built beside the executable.
constexpr std::string_view kShippedOcrHelper = "orbitane-ocr-helper";

// The shell's application data folder, "." when it cannot be determined.
fs::path data_folder(shell::App& app) {
  fs::path p = app.app_data_dir();
  return p.empty() ? fs::path(".") : p;
}

}  // namespace

void apply_dark_title_bar(shell::App& app, platform::Platform& platform) {
  for (std::string_view label : kDarkTitleBarWindows) {
    auto w = app.window(label);
    if (!w) continue;
    auto handle = w->native_handle();
    if (!handle) continue;
    (void)platform.window_attributes->set_attribute(*handle, kImmersiveDarkMode, 1);
    log::info(fmt::format("[DWM] 已配置 {} 窗口暗黑模式", label));
  }
}

void register_deep_links(const shell::AppConfig& config, platform::Platform& platform, const std::string& program) {
  for (const auto& scheme : config.deep_link_schemes) {
    auto st = platform.deep_links->register_scheme(
        {.scheme = scheme, .app_id = config.identifier, .app_name = config.product_name, .program = program});
    if (!st) {
      log::warn(fmt::format("[DeepLink] 协议注册失败（非致命）: {}", st.error()));
      return;
    }
  }
  log::info("[DeepLink] orbitane:// 协议已注册到系统");
}

// <base>/Orbitane_Data/extensions/rapid-ocr-json/current/RapidOCR-json.exe, else the helper in the
// first sub-folder of "current" (listing order) that holds it, else the helper that ships with the
// program when there is one, else the first path even though it is missing.
fs::path locate_ocr_helper(const fs::path& base, const fs::path& shipped) {
  const fs::path current = base / paths::kDataRootName / "extensions" / "rapid-ocr-json" / "current";
  const fs::path candidate = current / kOcrHelper;
  const fs::path fallback = shipped.empty() ? candidate : shipped;
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate;
  fs::directory_iterator it(current, ec);
  if (ec) return fallback;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2) && fs::is_regular_file(it->path() / kOcrHelper, e2)) return it->path() / kOcrHelper;
  }
  return fallback;
}

fs::path shipped_ocr_helper(const fs::path& program) {
  if (program.empty()) return {};
  fs::path p = program.parent_path() / kShippedOcrHelper;
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

Status on_setup(shell::App& app) {
  log::info("[Startup] 开始初始化应用...");
  auto platform = app.state<platform::Platform>();
  if (!platform) return fail_text(missing_state_reason("Platform"));
  auto exe = platform->program->executable_path();
  const std::string program = exe ? exe->string() : std::string();

  apply_dark_title_bar(app, *platform);
  // The desktop's registrations run desktop tools and rewrite files: off the loop, so the pages'
  // first calls do not wait for them.
  app.runtime().spawn_blocking([config = app.config(), platform, program] {
    register_deep_links(config, *platform, program);
    register_kite_file_type(config, *platform, program);
  });
  // The main page's start reads the user's tokens: the keyring's connection is made meanwhile.
  app.runtime().spawn_blocking([platform] { platform->credentials->prepare(); });

  if (auto tray = app.create_tray(tray_config(app)); !tray) return fail_text(tray.error());

  register_knowledge_base_state(app);

  const fs::path helper = locate_ocr_helper(data_folder(app), shipped_ocr_helper(exe ? *exe : fs::path()));
  log::info(fmt::format("[Startup] Initializing OCR Process Manager at: {}", helper.string()));
  app.manage(std::make_shared<desktop::ProcessManager>(app.runtime().io(), platform->processes, helper));

  app.manage(std::make_shared<engines::ManagedEngineState>());
  app.manage(std::make_shared<desktop::SystemStatsState>(platform->system_info));
  app.manage(std::make_shared<engines::ModelProvidersState>());
  app.manage(std::make_shared<engines::OfficialModelCache>());

  // Both wait on the network (the gateway first checks its port): long jobs. A build that names
  // no address for the official list asks nobody.
  auto models = app.state<engines::OfficialModelsSettings>();
  if (auto settings = models ? *models : engines::OfficialModelsSettings{}; !settings.official_models_endpoint.empty()) {
    app.runtime().spawn_long([cache = app.state<engines::OfficialModelCache>(), settings = std::move(settings)] {
      engines::preload_official_models(cache, settings);
    });
  }

  // The package folders of a run that was killed; those of a live run stay (they are locked).
  app.manage(std::make_shared<kite::UnpackFolders>());
  auto places = app.state<kite::Places>();
  app.runtime().spawn_blocking([temp = places ? places->temp : kite::Places::current().temp] {
    kite::remove_stale_package_folders(temp);
  });

  log::info("[Startup] 核心共享状态初始化完成");
  register_user_info_state(app);

  auto launch = app.state<LaunchArgs>();
  parse_launch_args(app, launch ? *launch : LaunchArgs{});

  auto gw = app.state<gateway::Gateway>();
  if (!gw) {
    gw = std::make_shared<gateway::Gateway>(gateway::GatewaySettings{});
    app.manage(gw);
  }
  app.runtime().spawn_long([gw, kb = knowledge_base_for_gateway(app), dir = data_folder(app), &rt = app.runtime()] {
    gw->start(kb, dir, rt);
  });

  log::info("[Startup] 初始化完成，等待主窗口前端加载...");
  return {};
}

}  // namespace orbitane::app
