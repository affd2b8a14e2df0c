/*
 * Runs one action over a list of sources and records what became of each. transfer_paths settles
 * the destination rule once for all sources, then opens the folders for each, makes its checks and
 * hands descriptors and names to the action. A source that fails is noted in its own result and
 * the loop goes on, whereas a destination folder that cannot be made or a failed time check ends
 * the whole call.
 */
#include "desktop/transfer.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/utf8.hpp"
#include "desktop/file_tree.hpp"

namespace orbitane::desktop {
namespace fs = std::filesystem;

Result<OrderedJson> transfer_paths(SkillOpEnv& env, const OpArgs& args, const TransferAction& action) {
  const auto sources = args.paths("sources");
  const fs::path destination = args.path("destination");
  struct stat dst_st;
  const bool dst_is_dir = ::stat(destination.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode);
  const bool into = dst_is_dir || args.flag("intoFolder", false) || sources.size() > 1;
  if (into && !dst_is_dir) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail_text(path_error(destination, ec.value()));
  }

  OrderedJson results = OrderedJson::array();
  std::size_t ok = 0;
  for (const auto& source : sources) {
    if (auto t = env.check_time(); !t) return std::unexpected(t.error());
    OrderedJson r = OrderedJson::object();
    r["source"] = utf8::lossy(source.native());
    auto attempt = [&]() -> Result<fs::path> {
      auto src = open_parent(source);
      if (!src) return std::unexpected(src.error());
      struct stat st;
      // A symbolic link is looked at as itself, so a dangling link still counts as present and a
      // link to a folder skips the folder check below.
      if (::fstatat(src->fd.get(), src->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("Source not found: {}", source.string());
      }
      fs::path folder;
      std::string wanted;
      UniqueFd dst_fd;
      if (into) {
        folder = destination;
        wanted = src->name;
        dst_fd = UniqueFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dst_fd) return fail_text(path_error(destination, errno));
      } else {
        auto dst = open_parent(destination);
        if (!dst) return std::unexpected(dst.error());
        folder = destination.parent_path();
        wanted = dst->name;
        dst_fd = std::move(dst->fd);
      }
      if (S_ISDIR(st.st_mode)) {
        // The test takes an open descriptor and the source's stat record, so it does not depend on
        // how the two paths are spelled.
        auto inside = lies_within(dst_fd.get(), st);
        if (!inside) return std::unexpected(inside.error());
        if (*inside) return fail("a folder cannot be put into itself: {} -> {}", source.string(), (folder / wanted).string());
      }
      auto used = action(src->fd.get(), src->name, dst_fd.get(), wanted);
      if (!used) return fail("{}: {}", source.string(), used.error());
      // The action may settle on another name than the one wanted, so the answer is built from the
      // name it reports.
      r["renamed"] = *used != wanted;
      return folder / *used;
    };
    auto done = attempt();
    if (done) {
      r["destination"] = utf8::lossy(done->native());
      r["status"] = "ok";
      ++ok;
    } else {
      r["status"] = "error";
      r["error"] = done.error();
    }
    results.push_back(std::move(r));
  }
  OrderedJson out = OrderedJson::object();
  // Of three sources, three done is "success", none is "error", one or two is "partial". An empty
  // list compares 0 with 0 and answers "success".
  out["status"] = ok == sources.size() ? "success" : ok == 0 ? "error" : "partial";
  out["results"] = std::move(results);
  out["successCount"] = ok;
  out["failCount"] = sources.size() - ok;
  return out;
}

}  // namespace orbitane::desktop
