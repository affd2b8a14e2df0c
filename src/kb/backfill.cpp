// Indexing the files a project already holds: each file's chunks go into the vector table and,
// with a node standing for the file, into the project's session database.
#include <filesystem>

#include "core/log.hpp"
#include "core/session_paths.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "kb/chunking.hpp"
#include "kb/commands.hpp"
#include "kb/session_db.hpp"
#include "kb/vector_filter.hpp"

namespace orbitane::kb {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTag = "[Backfill]";

// path opens the file; source goes into the databases and may differ from it, as bytes of the name
// that are not UTF-8 are replaced there.
struct FileJob {
  fs::path path;
  std::string source;  // the full path as text
  std::string name;
};

// Owns what the run needs, as the call that fills it returns while the job still works: strings by
// value, the managers by shared pointer.
struct TaskInput {
  std::vector<FileJob> files;
  std::string project_id;
  fs::path db_path;
  std::shared_ptr<EmbeddingManager> embedding;
  std::shared_ptr<VectorStore> store;
  BackfillOptions options;
};

// One file's rows, written in one transaction of the session database; the vector rows are
// appended inside it, so a failure on either side leaves neither.
Status save_file(const TaskInput& in, const FileJob& file, const std::vector<std::string>& pieces,
                 const std::vector<std::vector<float>>& vectors) {
  // Index i is one chunk here, in pieces and in vectors. Its id goes into both databases, so a
  // vector hit leads to its document_chunks row.
  std::vector<std::string> ids, metadata;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ids.push_back(uuid_v4());
    // Deletion by path searches this text for the source key and path with no blank between them,
    // so the key and the compact form must stay.
    metadata.push_back(to_compact(Json{{"chunk_index", i}, {"filename", file.name}, {"project_id", in.project_id},
                                       {"source", file.source}}));
  }
  auto db = open_session_db(in.db_path.string());
  if (!db) {
    log::outf("{} Failed to save {} to the session database: {}", kTag, file.name, db.error());
    return std::unexpected(db.error());
  }
  std::string node_id = uuid_v4();
  // Once this is set only the commit can still fail, and the vector rows then have to be removed
  // separately below.
  bool vectors_added = false;
  std::string store_error;
  auto written = db->transaction([&]() -> Status {
    auto node = db->prepare(
        "INSERT OR IGNORE INTO graph_nodes (id, project_id, name, type, description, file_path, metadata) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!node) return std::unexpected(node.error());
    if (auto b = node->bind_all(std::string_view(node_id), std::string_view(in.project_id), std::string_view(file.name),
                                "File", std::string_view("File: " + file.name), std::string_view(file.source), "{}");
        !b)
      return b;
    if (auto r = node->run(); !r) return r;
    auto chunk = db->prepare(
        "INSERT OR IGNORE INTO document_chunks (id, project_id, file_path, content, metadata) VALUES (?, ?, ?, ?, ?)");
    if (!chunk) return std::unexpected(chunk.error());
    auto link = db->prepare("INSERT OR IGNORE INTO chunk_node_map (chunk_id, node_id) VALUES (?, ?)");
    if (!link) return std::unexpected(link.error());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (auto b = chunk->bind_all(std::string_view(ids[i]), std::string_view(in.project_id),
                                   std::string_view(file.source), std::string_view(pieces[i]),
                                   std::string_view(metadata[i]));
          !b)
        return b;
      if (auto r = chunk->run(); !r) return r;
      // SQLite refuses new bindings on a stepped statement until it is reset.
      chunk->reset();
      if (auto b = link->bind_all(std::string_view(ids[i]), std::string_view(node_id)); !b) return b;
      if (auto r = link->run(); !r) return r;
      link->reset();
    }
    std::size_t width = in.embedding->model_dimension();
    // Comes after every SQL statement: if one of those fails, the vector table is still untouched,
    // and a failure here undoes the SQL rows with the transaction.
    if (auto a = in.store->add_documents(in.project_id, ids, pieces, metadata, vectors, width); !a) {
      store_error = a.error();
      return a;
    }
    vectors_added = true;
    return {};
  });
  if (written) return {};
  if (!store_error.empty()) {
    log::outf("{} Failed to save to store for {}: {}", kTag, file.name, store_error);
    return written;
  }
  log::outf("{} Failed to save {} to the session database: {}", kTag, file.name, written.error());
  if (vectors_added) {
    // The commit failed after the rows went into the vector table: take them out again.
    for (const auto& id : ids) (void)in.store->delete_documents(in.project_id, "id = " + filter_literal(id));
  }
  return written;
}

// Handles one file; answers the failure or skip to report, or nothing.
std::optional<std::string> backfill_file(const TaskInput& in, const FileJob& file) {
  // With the default sizes a text of 1000 characters gives chunks starting at 0, 450 and 900, the
  // last one 100 long.
  auto pieces = chunk_file(file.path, in.options.max_file_bytes);
  if (!pieces) {
    const auto& why = pieces.error();
    switch (why.kind) {
      case FileRefusal::Kind::unreadable:
        log::outf("{} Failed to read file {}: {}", kTag, file.name, why.detail);
        return "Failed to read file: " + why.detail;
      case FileRefusal::Kind::not_utf8:
        log::outf("{} Skipped binary/non-utf8 file: {}", kTag, file.name);
        return "Skipped binary/non-utf8 file";
      case FileRefusal::Kind::too_large:
        log::outf("{} Skipped file larger than {} bytes: {}", kTag, in.options.max_file_bytes, file.name);
        return fmt::format("Skipped file larger than {} bytes", in.options.max_file_bytes);
    }
  }
  // An empty file counts as handled, but gets no vectors and no File node.
  if (pieces->empty()) return std::nullopt;
  // Runs before save_file opens its transaction, so the session database is not held during the
  // model's work and a failure leaves nothing to undo.
  auto vectors = in.embedding->embed_texts(*pieces);
  if (!vectors) {
    log::outf("{} Embedding failed for chunk in {}: {}", kTag, file.name, vectors.error());
    return "Embedding failed: " + vectors.error();
  }
  if (auto s = save_file(in, file, *pieces, *vectors); !s) return s.error();
  return std::nullopt;
}

void backfill_files_task(Runtime& rt, EventEmitter& events, const TaskInput& in) {
  const std::size_t total = in.files.size();
  // A stop request is seen between files; a file already begun is finished. A failing file does
  // not end the loop.
  for (std::size_t i = 0; i < total && !rt.stopping(); ++i) {
    auto problem = backfill_file(in, in.files[i]);
    // Sent once the file is handled: with 3 files current runs 1, 2, 3 and ends equal to total
    // unless the run is stopped.
    Json progress{{"current", i + 1}, {"file", in.files[i].name}, {"total", total}};
    if (problem) progress["error"] = *problem;
    events.emit("kb-init-progress", progress);
  }
  // Sent after an early stop too: it tells that the run is over, not that every file was indexed.
  events.emit("kb-init-complete", nullptr);
}

}  // namespace

Result<BackfillTarget> backfill_target(std::string_view project_id, std::string_view project_dir) {
  fs::path given{std::string(project_dir)};
  std::error_code ec;
  BackfillTarget t;
  // A path that does not exist also lands in the else branch and is taken as the session folder;
  // the caller checks existence. An existing /p/s.db gives /p/file for the files, just as the
  // folder /p does.
  if (fs::is_regular_file(given, ec)) {
    t.db_path = given;  // the session database itself
    t.files_dir = given.parent_path() / std::string(paths::kFileDir);
  } else {
    t.db_path = given / std::string(paths::session_db_name(project_id));
    t.files_dir = given / std::string(paths::kFileDir);
  }
  return t;
}

Result<Json> plugin_kb_backfill_project(Runtime& rt, EventEmitter& events, KnowledgeBaseState& state,
                                        const std::string& project_id, const std::string& project_dir,
                                        BackfillOptions options) {
  // System file calls end a path at the first NUL, so a different, shorter path would be indexed.
  if (project_dir.find('\0') != std::string::npos) return fail("Invalid project folder: it holds a NUL byte");
  auto target = backfill_target(project_id, project_dir);
  if (!target) return std::unexpected(target.error());
  const fs::path& folder = target->files_dir;
  log::outf("{} Checking file dir: {}", kTag, folder.string());
  std::error_code ec;
  auto st = fs::status(folder, ec);
  // A status that cannot be read counts as a missing folder. The completion event is sent here
  // because no job will start to send it.
  if (ec || st.type() == fs::file_type::not_found) {
    log::outf("{} File dir does not exist. Skipping.", kTag);
    events.emit("kb-init-complete", nullptr);
    return Json(nullptr);
  }
  std::vector<FileJob> files;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail_text(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail_text(ec.message());
    std::error_code file_ec;
    // A separate error code: an entry that cannot be examined is skipped and does not pass for a
    // failed listing.
    if (!fs::is_regular_file(it->path(), file_ec)) continue;  // follows links; sub-folders are not entered
    std::string source = utf8::lossy(it->path().string());
    files.push_back({it->path(), source, file_name_of(source)});
  }
  log::outf("{} Found {} files to process.", kTag, files.size());
  if (files.empty()) {
    events.emit("kb-init-complete", nullptr);
    return Json(nullptr);
  }
  // A database that is not there is not made here: the session store creates it with its schema.
  if (!fs::exists(target->db_path, ec)) return fail("no session database for project {}: {}", project_id, target->db_path.string());

  auto input = std::make_shared<TaskInput>(TaskInput{std::move(files), project_id, target->db_path,
                                                     state.embedding_manager, state.vector_store, options});
  // The job shares input but refers to rt and events, which must outlive it. Later failures show
  // up in progress events, as this call answers once the job is started.
  if (!rt.spawn_long([&rt, &events, input] { backfill_files_task(rt, events, *input); }))
    return fail("the backfill could not be started");
  return Json(nullptr);
}

}  // namespace orbitane::kb
