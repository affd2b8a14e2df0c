/*
 * Runs an install from its claim to its answer, driven by the record and steps an installer
 * supplies. The download fills one Downloaded value, with a file or a body, and the check and
 * unpack steps both read it. The first error ends the run, and a failed send ends it as stopped
 * unless the record ignores that. The pipeline has no state of its own between runs.
 */
#include "engines/install_pipeline.hpp"

#include "core/download.hpp"
#include "core/log.hpp"

namespace orbitane::engines {
namespace fs = std::filesystem;

bool InstallPipeline::send(ProgressChannel* progress, const Json& message) const {
  if (!progress) return true;
  // The message is sent first, so ignoring failures never suppresses the attempt.
  return progress->send(message) || record_.ignore_failed_sends;
}

std::optional<Result<Json>> InstallPipeline::download_sources(const SourcesRoad& road, const fs::path& archive,
                                                              ProgressChannel& progress, Downloaded& got) const {
  // The road is const and holds no path yet, so the job is copied and given the archive's place.
  SourceDownload job = road.job;
  job.partial = archive;
  auto done = download_from_sources(road.sources, job, progress);
  if (!done) return Result<Json>(std::unexpected(done.error()));
  // An ending such as a cancellation is the install's answer rather than an error. The cancel
  // token is dereferenced, so this road needs one.
  if (auto end = end_of_download(*done, record_.tag, *record_.cancel, road.texts)) return end;
  got.file = archive;
  got.bytes = done->bytes;
  return std::nullopt;
}

Status InstallPipeline::download_memory(const MemoryRoad& road, Downloaded& got) const {
  const std::string_view tag = record_.tag;
  log::outf("{} {}", tag, fmt::format(fmt::runtime(road.fetching), log::quoted(road.source.url)));
  auto client = http::Client::create(road.client);
  // fmt::runtime is needed because the installer picks the text, so it cannot be checked while
  // compiling.
  if (!client) return fail_text(fmt::format(fmt::runtime(road.client_failed), client.error()));
  auto body = fetch_body(**client, road.source.url, road.limit, road.texts);
  if (!body) return std::unexpected(body.error());
  got.body = std::move(*body);
  if (road.fetched) log::outf("{} {}", tag, fmt::format(fmt::runtime(*road.fetched), got.body.size()));
  if (road.source.sha256) {
    if (auto st = check_digest(got.body, *road.source.sha256, road.texts); !st) return st;
    if (road.verified) log::outf("{} {}", tag, *road.verified);
  } else if (road.unverified) {
    log::outf("{} {}", tag, *road.unverified);
  }
  return {};
}

Result<Json> InstallPipeline::run(ProgressChannel* progress) const {
  std::optional<InstallClaim> claim = record_.running ? InstallClaim::take(*record_.running) : std::nullopt;
  if (record_.running && !claim) return fail_text(std::string(record_.busy));
  // Resetting comes after the claim, so a refused second install cannot wipe out a cancellation
  // meant for the running one.
  if (record_.cancel) record_.cancel->reset();

  fs::path archive;
  if (steps_.archive) {
    auto where = steps_.archive();
    if (!where) return std::unexpected(where.error());
    archive = std::move(*where);
  }
  const Json stopped = std::string(kStopped);
  if (record_.start && !send(progress, *record_.start)) return stopped;
  if (steps_.started) steps_.started(archive);

  Downloaded got;
  if (const auto* sources = std::get_if<SourcesRoad>(&record_.road)) {
    // The channel is dereferenced here, which is why it may be null only on the memory road.
    if (auto end = download_sources(*sources, archive, *progress, got)) return std::move(*end);
  } else if (auto st = download_memory(std::get<MemoryRoad>(record_.road), got); !st) {
    return std::unexpected(st.error());
  }
  if (steps_.check) {
    if (auto st = steps_.check(got); !st) return std::unexpected(st.error());
  }

  for (const Json& message : record_.downloaded) {
    if (!send(progress, message)) return stopped;
  }
  if (auto st = steps_.unpack(got); !st) return std::unexpected(st.error());
  // Reached only after a successful unpacking. On the memory road the path is empty and nothing is
  // removed.
  if (!got.file.empty()) download::remove_partial(got.file);
  if (steps_.finish) {
    if (auto st = steps_.finish(); !st) return std::unexpected(st.error());
  }

  if (record_.completed && !send(progress, progress::completed())) return stopped;
  if (record_.done) log::outf("{} {}", record_.tag, *record_.done);
  return Json(std::string(record_.answer));
}

}  // namespace orbitane::engines
