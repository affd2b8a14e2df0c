// A project's book contents and its text chunks in reading order, read from the project's session
// database on the blocking pool.
#include <limits>

#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/utf8.hpp"
#include "gateway/project_paths.hpp"
#include "gateway/rag_result.hpp"
#include "gateway/routes.hpp"

namespace orbitane::gateway {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEmptyProjectId = "project_id 为空";

struct BookInfo {
  std::string id, title, author, metadata;
};
struct ChapterInfo {
  std::string id, title;
  std::int32_t order = 0;
  std::optional<std::string> summary;
};
// A project without a book is a valid result: the book is none and the chapters are empty.
struct BookToc {
  std::optional<BookInfo> book;
  std::vector<ChapterInfo> chapters;
};

// An absent book or summary is written as null, so the members are there in either case.
OrderedJson to_json(const BookToc& t) {
  OrderedJson chapters = OrderedJson::array();
  for (auto& ch : t.chapters) {
    chapters.push_back(OrderedJson{{"id", ch.id},
                                   {"title", ch.title},
                                   {"order", ch.order},
                                   {"summary", ch.summary ? OrderedJson(*ch.summary) : OrderedJson()}});
  }
  OrderedJson book;
  if (t.book) {
    book = OrderedJson{
        {"id", t.book->id}, {"title", t.book->title}, {"author", t.book->author}, {"metadata", t.book->metadata}};
  }
  return OrderedJson{{"book", std::move(book)}, {"chapters", std::move(chapters)}};
}

// A column read as text: the empty text when it is NULL or not stored as text.
std::string text_or_empty(const sqlite::Statement& st, int i) {
  // SQLite would convert a stored number when asked for text, 12 to "12"; testing the type first
  // makes it the empty text instead.
  return st.column_type(i) == sqlite::Type::text ? st.column_text(i) : std::string();
}

// The string member "summary" of a JSON object text, or none.
std::optional<std::string> summary_of(const std::string& metadata) {
  // Text that is no JSON, JSON that is no object and a summary that is no string all count as no
  // summary, so odd metadata does not fail the chapter list.
  auto j = parse_json(metadata);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("summary");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<sqlite::Database> open_session_db(const fs::path& path) {
  sqlite::Options o;
  o.access = sqlite::Access::read_write;  // never creates a database that is not there
  o.wal = false;                          // a reader leaves the journal mode alone
  auto db = sqlite::Database::open(path, o);
  if (!db) return fail("无法打开会话数据库: {}", db.error());
  return db;
}

// Steps a statement over its rows: the first step runs it, the later ones fetch; each failure is
// reported with its own prefix.
template <class Row>
Status each_row(sqlite::Statement& st, std::string_view run_error, std::string_view fetch_error, Row&& row) {
  // An error at step 1 gets run_error, from step 2 on fetch_error. The step that yields no row
  // ends the loop with success, so an empty result never calls row(). An error from row() is
  // passed on without a prefix.
  for (bool first = true;; first = false) {
    auto more = st.step();
    if (!more) return fail("{}{}", first ? run_error : fetch_error, more.error());
    if (!*more) return {};
    if (auto s = row(); !s) return s;
  }
}

// Reads the book first, then its chapters by the book's id, over one connection. The statements
// are declared after the database, so they are destroyed before it.
Result<BookToc> load_book_toc(const fs::path& db_path, const std::string& project_id) {
  auto db = open_session_db(db_path);
  if (!db) return std::unexpected(db.error());
  // With LIMIT 1 the row callback below runs at most once.
  auto book_st = db->prepare("SELECT id, title, author, metadata FROM kb_books WHERE project_id = ? LIMIT 1");
  if (!book_st) return fail("SQL 准备失败: {}", book_st.error());
  if (auto s = book_st->bind_all(project_id); !s) return fail("查询书本执行失败: {}", s.error());
  BookToc toc;
  auto s = each_row(*book_st, "查询书本执行失败: ", "获取书本数据失败: ", [&]() -> Status {
    toc.book = BookInfo{text_or_empty(*book_st, 0), text_or_empty(*book_st, 1), text_or_empty(*book_st, 2),
                        text_or_empty(*book_st, 3)};
    return {};
  });
  if (!s) return std::unexpected(s.error());
  // Chapters are found only through a book's id, so without a book there is nothing more to query.
  if (!toc.book) return toc;

  auto ch_st = db->prepare(
      "SELECT id, chapter_title, chapter_order, metadata FROM kb_chapters WHERE book_id = ? ORDER BY chapter_order ASC");
  if (!ch_st) return fail("SQL 准备失败: {}", ch_st.error());
  if (auto b = ch_st->bind_all(toc.book->id); !b) return fail("查询章节执行失败: {}", b.error());
  s = each_row(*ch_st, "查询章节执行失败: ", "获取章节数据失败: ", [&]() -> Status {
    ChapterInfo ch;
    ch.summary = summary_of(text_or_empty(*ch_st, 3));
    ch.id = text_or_empty(*ch_st, 0);
    ch.title = text_or_empty(*ch_st, 1);
    if (ch_st->column_type(2) == sqlite::Type::integer) {
      std::int64_t v = ch_st->column_int(2);
      // A stored order outside 32 bits, such as 3000000000, leaves the field at 0 instead of
      // wrapping, as does one that is no integer. The list still follows the stored value, since
      // SQL did the sorting.
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
        ch.order = static_cast<std::int32_t>(v);
      }
    }
    toc.chapters.push_back(std::move(ch));
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return toc;
}

// A chunk row (content, metadata) as a result of this route: score 1.0, metadata when stored as
// text. A content that is not text fails the whole reading.
Status push_chunk(const sqlite::Statement& st, std::vector<RagResult>& out) {
  if (st.column_type(0) != sqlite::Type::text) {
    return fail("Invalid column type {} at index: 0, name: content", sqlite::type_name(st.column_type(0)));
  }
  RagResult r{st.column_text(0), 1.0f, std::nullopt};
  if (st.column_type(1) == sqlite::Type::text) r.metadata = st.column_text(1);
  out.push_back(std::move(r));
  return {};
}

// The cast makes the order numeric: indexes stored as text would put "10" before "9". A chunk
// without an index gives NULL, which SQLite sorts first in ascending order.
constexpr std::string_view kChunkIndex = "CAST(json_extract(metadata, '$.chunk_index') AS INTEGER)";

// Works in one of two ways. A chapter id that is not empty selects all chunks of that chapter, and
// query and top_k play no part. Otherwise the query locates a starting chunk, and up to top_k
// chunks of the same file are read from there on.
Result<std::vector<RagResult>> load_sequential_chunks(const fs::path& db_path, const std::string& chapter_id,
                                                      bool has_chapter_id, const std::string& project_id,
                                                      const std::string& query, std::uint64_t top_k) {
  auto db = open_session_db(db_path);
  if (!db) return std::unexpected(db.error());
  std::vector<RagResult> out;

  if (has_chapter_id && !chapter_id.empty()) {
    log::outf("[ChatServer] 检测到 chapter_id='{}'，进行精确章节拉取", chapter_id);
    auto st = db->prepare(fmt::format(
        "SELECT content, metadata FROM document_chunks WHERE project_id = ? AND "
        "json_extract(metadata, '$.chapter_id') = ? ORDER BY {} ASC",
        kChunkIndex));
    if (!st) return fail("SQL 准备失败: {}", st.error());
    if (auto b = st->bind_all(project_id, chapter_id); !b) return fail("精确查询执行失败: {}", b.error());
    auto s = each_row(*st, "精确查询执行失败: ", "获取行数据失败: ", [&] { return push_chunk(*st, out); });
    if (!s) return std::unexpected(s.error());
    return out;
  }

  // Prepared once and run up to twice: for the whole query, then perhaps for its last word.
  auto start_st = db->prepare(fmt::format(
      "SELECT {0}, json_extract(metadata, '$.filename') FROM document_chunks WHERE project_id = ? AND "
      "content LIKE ? ORDER BY {0} ASC LIMIT 1",
      kChunkIndex));
  if (!start_st) return fail("SQL 准备失败: {}", start_st.error());
  std::optional<std::pair<std::int64_t, std::string>> start;
  // Finding no row is not an error: start just stays empty, and the caller decides whether to try
  // again.
  auto find_start = [&](std::string_view text, std::string_view run_error) -> Status {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // second search depends on this.
    start_st->reset();
    // An empty text gives the pattern "%%", which matches any content but NULL, so the start is
    // then the project's first chunk in index order.
    if (auto b = start_st->bind_all(project_id, "%" + std::string(text) + "%"); !b) return fail("{}{}", run_error, b.error());
    auto row = start_st->step();
    if (!row) return fail("{}{}", run_error, row.error());
    if (*row) {
      // A missing index counts as 0, so the reading below takes the file's chunks numbered 0 and
      // up.
      std::int64_t index = start_st->column_type(0) == sqlite::Type::integer ? start_st->column_int(0) : 0;
      start.emplace(index, text_or_empty(*start_st, 1));
    }
    return {};
  };
  if (auto s = find_start(query, "起点查询执行失败: "); !s) return std::unexpected(s.error());
  if (!start) {
    auto words = utf8::words(query);
    // When the last word is the whole query, the same search would only be repeated.
    if (!words.empty() && words.back() != query) {
      std::string suffix(words.back());
      log::outf("[ChatServer] 完整匹配没找到，降级使用后缀匹配: {}", suffix);
      if (auto s = find_start(suffix, "降级查询执行失败: "); !s) return std::unexpected(s.error());
    }
  }
  // An unknown starting point is answered with an empty list, not an error.
  if (!start) {
    log::outf("[ChatServer] 起点未找到：{}", query);
    return out;
  }
  auto& [index, filename] = *start;
  log::outf("[ChatServer] 起点找到了 -> filename: {}, chunk_index: {}", filename, index);

  auto seq = db->prepare(fmt::format(
      "SELECT content, metadata FROM document_chunks WHERE project_id = ? AND "
      "json_extract(metadata, '$.filename') = ? AND {0} >= ? ORDER BY {0} ASC LIMIT ?",
      kChunkIndex));
  if (!seq) return fail("SQL 准备失败: {}", seq.error());
  // SQLite takes LIMIT as a signed 64-bit number and reads a negative one as no limit. Clamping
  // keeps a top_k above the signed maximum from turning negative; a top_k of 0 yields no rows.
  auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(top_k, std::numeric_limits<std::int64_t>::max()));
  if (auto b = seq->bind_all(project_id, filename, index, limit); !b) return fail("查询执行失败: {}", b.error());
  auto s = each_row(*seq, "查询执行失败: ", "获取行数据失败: ", [&] { return push_chunk(*seq, out); });
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace

void handle_book_toc(Call& c, BookTocRequest r) {
  std::string id(utf8::trim_space(r.project_id));
  if (id.empty()) return send_text(c.res, 400, std::string(kEmptyProjectId));
  // The id helps to choose the database path, so it must pass this check before the path is built.
  if (auto refusal = project_id_refusal(id)) return send_text(c.res, 400, *refusal);
  fs::path db = resolve_project_db_path(effective_data_root(c.state), id);
  // The job holds its own copies of path and id and refers to nothing in this frame.
  auto toc = run_blocking(c.state, [db, id] { return load_book_toc(db, id); });
  // Two results are nested: the outer one tells whether the job itself failed, the inner one how
  // the reading went. Both must be checked before the value is taken out with **.
  if (!toc) return send_text(c.res, 500, "SQL 任务失败: " + toc.error());
  if (!*toc) return send_text(c.res, 500, toc->error());
  send_json(c.res, to_json(**toc));
}

void handle_document_sequential(Call& c, DocumentSequentialRequest r) {
  std::string id(utf8::trim_space(r.project_id));
  // Logged ahead of the checks, so a refused request leaves a line as well; the query is shortened
  // for it.
  log::outf("[ChatServer] POST /api/rag/document_sequential → project_id='{}', query='{}', count={}", id,
            utf8::prefix(r.query, 50), r.top_k);
  if (id.empty()) return send_text(c.res, 400, std::string(kEmptyProjectId));
  if (auto refusal = project_id_refusal(id)) return send_text(c.res, 400, *refusal);
  fs::path db = resolve_project_db_path(effective_data_root(c.state), id);
  bool has_chapter = r.chapter_id.has_value();
  // The query is moved into the job and must not be read from r afterwards; the log line above has
  // already used it. An absent chapter_id travels as an empty text with a false flag.
  auto results = run_blocking(c.state, [db, chapter = r.chapter_id.value_or(""), has_chapter, id,
                                        query = std::move(r.query), top_k = r.top_k] {
    return load_sequential_chunks(db, chapter, has_chapter, id, query, top_k);
  });
  if (!results) return send_text(c.res, 500, "SQL 任务失败: " + results.error());
  if (!*results) return send_text(c.res, 500, results->error());
  log::outf("[ChatServer] ✅ 顺序加载完成，返回 {} 个段落", (*results)->size());
  // No matching chunks still means status 200, with an empty result list.
  send_json(c.res, rag_response(**results));
}

}  // namespace orbitane::gateway
