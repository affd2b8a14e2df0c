/*
 * Installs a private Python runtime with pip, and tells whether that runtime or the system's
 * python3 can be used. The install hands its steps to the shared pipeline: prepare the folder,
 * unpack the archive, open up site-packages, fetch and run get-pip.py, and write a marker file
 * last. The marker is what makes an installation count, so it is removed when an install starts
 * and the check requires it. One cancel token and one running flag serve the whole process, so
 * installs and cancel requests meet there.
 */
#include "engines/python_runtime.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <system_error>

#include "core/download.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "core/zip_archive.hpp"
#include "engines/captured_run.hpp"
#include "engines/install_pipeline.hpp"
#include "engines/model_files.hpp"
#include "engines/source_download.hpp"
#include "engines/unpack.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[Python Install]";
constexpr std::size_t kMaxBootstrap = 64u << 20;
const SourcesTexts kSourcesTexts{"用户取消 Python 安装", "Python 下载源均失败，请检查您的网络连接", "下载的 Python 安装包不完整，文件过小"};

std::atomic<bool>& install_running() {
  static std::atomic<bool> running{false};
  return running;
}

Status unpack_python(const fs::path& archive_path, const fs::path& dir, const zip::ExtractLimits& limits) {
  auto archive = open_downloaded_zip(archive_path);
  if (!archive) return std::unexpected(archive.error());
  // Makes directory and entry errors pass through as the bare cause, while errors on files are
  // worded by the shared download texts.
  UnpackTexts texts;
  texts.entry = [](std::string_view cause) { return std::string(cause); };
  texts.make_dir = [](const fs::path&, std::string_view cause) { return std::string(cause); };
  texts.create_file = [](const fs::path&, std::string_view cause) { return download::err_create_target_file(cause); };
  texts.write_file = [](const fs::path&, std::string_view cause) { return download::err_extract_file(cause); };
  return unpack_tree(*archive, dir, limits, texts);
}

Status write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed before the test, since a full disk may show only when the buffered text is really
  // written.
  out.flush();
  if (!out) return fail_text(std::error_code(errno, std::generic_category()).message());
  return {};
}

// Fetches get-pip.py from the first bootstrap source that delivers it.
Status fetch_bootstrap(const EngineSettings& settings, const fs::path& target) {
  auto client =
      http::Client::create(settings.download_client(settings.install_connect_timeout, settings.install_read_timeout));
  if (!client) return std::unexpected(client.error());
  // This text is reported when the source list is empty. Otherwise each failed source overwrites
  // it, so the final error names only the last cause.
  std::string last = "no source";
  for (const DownloadSource& src : settings.pip_bootstrap_sources) {
    log::outf("{} 正在从 {} 下载 get-pip.py...", kTag, log::quoted(src.url));
    http::Request req;
    req.url = src.url;
    auto got = (*client)->fetch(req, kMaxBootstrap);
    if (!got) {
      last = got.error();
      continue;
    }
    if (got->head.status < 200 || got->head.status >= 300) {
      last = "HTTP 状态码: " + http::status_text(got->head.status);
      continue;
    }
    if (src.sha256) {
      std::string digest = sha256::hex(got->body);
      // Compared before the script is written, so a body with the wrong digest does not reach the
      // disk and the next source is tried.
      if (!sha256::same(digest, *src.sha256)) {
        log::errf("{} get-pip.py 校验失败: 期望 SHA-256 {}, 实际 {}", kTag, log::quoted(*src.sha256), digest);
        last = fmt::format("SHA-256 校验失败: 期望 {}, 实际 {}", *src.sha256, digest);
        continue;
      }
    } else {
      log::outf("{} 未提供 SHA-256，get-pip.py 未经校验: {}", kTag, log::quoted(src.url));
    }
    if (!write_text(target, got->body)) {
      last = "HTTP 状态码: " + http::status_text(got->head.status);
      continue;
    }
    log::outf("{} get-pip.py 下载成功", kTag);
    return {};
  }
  return fail("下载 get-pip.py 失败: {}", last);
}

}  // namespace

// A function-local static, so the install and a cancel request from another thread share one token
// that lives as long as the process.
CancelToken& python_install_cancel() {
  static CancelToken token;
  return token;
}

// An embeddable Python takes its search path from a ._pth file in which "import site" is commented
// out. Until that line is active, site-packages is not searched, and "python -m pip" would not
// find the pip installed there.
Status enable_site_packages(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("读取 Python 目录失败: {}", ec.message());
  std::optional<fs::path> pth;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // An entry whose type cannot be read counts as no regular file and is passed over; the first
    // match wins.
    if (it->is_regular_file(e2) && file_extension(it->path().filename().native()) == "_pth") {
      pth = it->path();
      break;
    }
  }
  if (!pth) return fail_text("未找到 python*._pth 配置文件");
  log::outf("{} 找到 _pth 配置文件: {}", kTag, log::quoted(pth->string()));
  // Binary mode here and in write_text keeps the file's line endings as they are.
  std::ifstream in(*pth, std::ios::binary);
  if (!in) return fail("读取 _pth 文件失败: {}", std::error_code(errno, std::generic_category()).message());
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // Refused before anything is written, so a file in another encoding is left unchanged.
  if (!utf8::is_valid(text)) return fail_text("读取 _pth 文件失败: stream did not contain valid UTF-8");
  constexpr std::string_view from = "#import site", to = "import site";
  // Each replacement shortens the text by one character, so the search goes on behind the new
  // text: a match at 20 is followed by a search from 31.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  if (auto w = write_text(*pth, text); !w) return fail("写入 _pth 修正失败: {}", w.error());
  log::outf("{} 已成功解除 site-packages 限制", kTag);
  return {};
}

// Needs get-pip.py already in `dir` and site-packages enabled. The script gets the package index
// on its command line, because the index is stored in the configuration only after pip exists.
Status setup_pip(platform::Processes& processes, const fs::path& dir, const std::string& index) {
  const fs::path python = dir / "python.exe";
  std::error_code ec;
  if (!fs::exists(python, ec)) return fail_text("未找到 python.exe 二进制程序");
  const fs::path script = dir / "get-pip.py";
  log::outf("{} 正在拉起进程执行静默 Pip 补全...", kTag);
  auto run = run_captured(processes, python.string(), {script.string(), "--no-warn-script-location", "--index-url", index});
  if (!run) return fail("执行 get-pip.py 异常: {}", run.error());
  if (run->exit_code != 0) {
    // The output of a child process may be in any encoding, so it is converted before it goes into
    // the message.
    return fail("安装 pip 失败!\nStdout: {}\nStderr: {}", utf8::lossy(run->out), utf8::lossy(run->err));
  }
  log::outf("{} Pip 自动安装并补全成功", kTag);
  // The script has served its purpose; the result of the removal is not looked at, so a leftover
  // file does not fail the install.
  fs::remove(script, ec);
  log::outf("{} 正在配置默认全局 PyPI 镜像源...", kTag);
  // --site: the runtime's own configuration file, not the user's.
  auto config = run_captured(processes, python.string(), {"-m", "pip", "config", "--site", "set", "global.index-url", index});
  // pip is installed by now, so failing to run this step is only logged and the function still
  // succeeds.
  if (!config) log::outf("{} 配置全局 PyPI 源警告 (非致命): {}", kTag, config.error());
  return {};
}

Result<Json> install_python_engine_body(const EngineSettings& settings, platform::Processes& processes,
                                        const std::optional<std::vector<std::string>>& urls,
                                        const std::optional<std::string>& sha256, ProgressChannel& progress) {
  const fs::path dir = settings.python_engine_dir();
  CancelToken& cancel = python_install_cancel();
  SourceDownload job = archive_job(settings, kTag, {}, cancel);
  job.source_lines = false;
  // Each install fetches the archive from its beginning instead of continuing a partial file.
  job.settings.continue_partial = false;
  job.settings.min_size = kPythonArchiveMinSize;

  InstallRecord record;
  record.tag = kTag;
  record.running = &install_running();
  record.busy = "Python 环境正在安装中，请稍后再试";
  record.cancel = &cancel;
  record.road = SourcesRoad{sources_or(urls, sha256, settings.python_archive_sources), std::move(job), kSourcesTexts};
  record.start = progress::starting();
  record.downloaded = {progress::extracting()};
  record.done = "Python 环境下载并补全 Pip 成功";
  record.answer = "安装并配置完成";

  InstallSteps steps;
  // Creates the folder first, because the archive is stored inside the directory it is later
  // unpacked into.
  steps.archive = [&]() -> Result<fs::path> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("创建 Python 目录失败: {}", ec.message());
    return dir / std::string(kPythonArchiveName);
  };
  // From here on the runtime counts as not installed until every step has succeeded.
  steps.started = [&](const fs::path&) {
    std::error_code ec;
    // A missing marker is no error here, as on a first install. Were an old one left in place, an
    // install that fails midway would still be reported as installed.
    fs::remove(dir / std::string(kPythonMarkerName), ec);
  };
  steps.unpack = [&](const Downloaded& got) {
    log::outf("{} 正在解压 Python 压缩包...", kTag);
    return unpack_python(got.file, dir, settings.unpack_limits);
  };
  // The order matters: site-packages must be enabled before pip is used, the script must be there
  // before setup_pip runs it, and the marker comes last. If pip fails, python.exe exists but the
  // marker does not.
  steps.finish = [&]() -> Status {
    if (auto r = enable_site_packages(dir); !r) return r;
    if (auto r = fetch_bootstrap(settings, dir / "get-pip.py"); !r) return r;
    if (auto r = setup_pip(processes, dir, settings.package_index); !r) return r;
    return write_text(dir / std::string(kPythonMarkerName), "ok\n");
  };
  // The steps hold references to this function's locals and arguments, so the pipeline has to run
  // to its end inside this call.
  return InstallPipeline(std::move(record), std::move(steps)).run(&progress);
}

Result<Json> verify_python_installation(const EngineSettings& settings) {
  const fs::path dir = settings.python_engine_dir();
  std::error_code ec;
  // Both files are needed: python.exe appears with unpacking, long before pip is ready, and only
  // the marker tells that the last step was reached.
  return Json(fs::exists(dir / "python.exe", ec) && fs::exists(dir / std::string(kPythonMarkerName), ec));
}

bool system_python_ready(const EngineSettings& settings, platform::Processes& processes) {
  auto python = settings.find_program("python3");
  if (!python) return false;
  // Looks the modules up without importing them: nothing is printed, and a broken module cannot
  // run code here.
  constexpr std::string_view probe =
      "import importlib.util as u, sys; sys.exit(0 if all(u.find_spec(m) for m in ('venv', 'ensurepip', 'pip')) else 1)";
  // -I runs Python isolated from PYTHON* variables and the user's site directory, so these cannot
  // change which modules are found.
  auto child = processes.spawn(python->string(), {"-I", "-c", std::string(probe)});
  if (!child) {
    log::outf("{} python3 无法启动: {}", kTag, child.error());
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + settings.program_check_limit;
  while (true) {
    auto done = (*child)->try_wait();
    // Three outcomes are told apart here: an error of the query, an empty value while the child
    // still runs, and its exit code, where 0 means that all three modules were found.
    if (!done) return false;
    if (*done) {
      if (**done != 0) log::outf("{} python3 缺少 venv、ensurepip 或 pip (退出码 {})", kTag, **done);
      return **done == 0;
    }
    // Tested after the poll, so a child that has finished is judged by its exit code even when the
    // limit has just passed. On a timeout the child is ended and waited for, so that it does not
    // linger as a zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      log::outf("{} python3 检查超时", kTag);
      (void)(*child)->terminate();
      (void)(*child)->wait();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<Json> verify_python(const EngineSettings& settings, platform::Processes& processes) {
  auto installed = verify_python_installation(settings);
  // The installed runtime comes first, and python3 is started only when it is missing or
  // incomplete.
  if (installed && *installed == Json(true)) return installed;
  return Json(system_python_ready(settings, processes));
}

// Only raises the flag and returns at once; the answer does not mean that an install was running
// or has already stopped.
Result<Json> cancel_python_install() {
  log::outf("{} 用户主动触发取消 Python 引擎安装", kTag);
  python_install_cancel().cancel();
  return Json("Cancellation requested");
}

}  // namespace orbitane::engines
